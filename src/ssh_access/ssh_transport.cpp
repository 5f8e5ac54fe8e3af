/*
 * Runs the sshd sessions of one direct SSH endpoint and keeps its key list and configuration text
 * on disk in step with memory. State, used on the serial queue, owns the loopback listener, the
 * peers and the device list; a connection arrives through the listener or through serve(), and
 * both lead to run(). File writes go as numbered jobs to a worker thread, so that an older text
 * cannot replace a newer one. The two sides share the flags in FileWork: start() needs ready and
 * not broken, and verdict() refuses every login once a job has failed.
 */
#include "ssh_access/ssh_transport.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/main_loop.h"
#include "base/process.h"
#include "base/worker_threads.h"
#include "ssh_access/ssh_files.h"
#include "ssh_access/ssh_peer.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::ssh_access {

namespace {

const Logger& transportLog() {
    static const Logger logger("dev.tovrelin.direct", "transport");
    return logger;
}

// Nothing comes back when the lookup fails or when the user has no entry, a case getpwuid_r
// reports as success with a null result. The entry's strings lie in the local buffer, so the name
// is copied out before returning.
std::optional<std::string> loginName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

// Every write of a transport's files carries the number it was asked for with, per path, in the
// order asked: one older than what is already on disk is dropped, whichever transport made it.
struct WriteOrder {
    // Apart from writeMutex, so that asking for a number, which happens on the transport's queue,
    // does not wait for a disk write in progress.
    std::mutex askedMutex;
    std::map<std::string, std::uint64_t> asked;
    // Held across the write itself.
    std::mutex writeMutex;
    std::map<std::string, std::uint64_t> written;

    // Never destroyed: a transport's file thread that nobody waits for may still write while the
    // process exits.
    static WriteOrder& shared() {
        static WriteOrder* order = new WriteOrder;
        return *order;
    }
    // Numbers start at 1 for each path, above the 0 that `written` holds for a path not written
    // yet.
    std::uint64_t ask(const std::string& path) {
        std::lock_guard lock(askedMutex);
        return ++asked[path];
    }
};

}  // namespace

// The transport's file work, run one job at a time in the order asked, on a thread that lives
// while jobs wait. The transport's end does not wait for it; the reaper joins it.
struct DirectSSHTransport::FileWork {
    explicit FileWork(std::string directory) : directory(std::move(directory)) {}

    const std::string directory;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool running = false;

    // Set once the files are written and the configuration tested.
    std::atomic<bool> ready{false};
    // Set by any failed job: the files on disk may no longer match the lists, so nobody logs in.
    std::atomic<bool> broken{false};
    // The jobs' own (one at a time).
    std::unique_ptr<DirectSSHFiles> files;
    // The error of the first job, which sets up the files. It is touched by jobs alone, and they
    // run one after the other, so it needs no lock.
    std::exception_ptr failure;

    struct Write {
        std::string name;
        std::string text;
        std::uint64_t number;
    };
    // Takes the number at the moment of asking, not of writing. The path is built just as write()
    // builds it; if the two differed, the numbers would no longer be compared with each other.
    Write ask(std::string_view name, std::string text) {
        std::string path = directory + "/" + std::string(name);
        return Write{std::string(name), std::move(text), WriteOrder::shared().ask(path)};
    }

    // Runs on the file worker. A failed setup makes every write fail with the setup's own error,
    // and a write before the files object exists is refused as unsafeFiles.
    void write(const Write& write) {
        if (failure) std::rethrow_exception(failure);
        if (!files) throw DirectSSHTransportError::unsafeFiles();
        auto& order = WriteOrder::shared();
        // Held until the write is done: otherwise two transports on the same directory could both
        // pass the check below and then write in the wrong order.
        std::lock_guard lock(order.writeMutex);
        std::uint64_t& onDisk = order.written[directory + "/" + write.name];
        // If the writes numbered 1 and 2 come from two transports and 2 gets here first, onDisk is
        // 2 and the write numbered 1 returns without touching the file. That counts as success,
        // since the newer text is what should be there.
        if (write.number < onDisk) return;  // a later list is there already
        files->write(write.name, write.text);
        // Only after the write: if it throws, the old number stays, and the path is not taken for
        // newer than it is.
        onDisk = write.number;
    }

    // The worker's loop. `running` is cleared under the same lock that found the queue empty, so a
    // job added at that moment is either seen here or finds `running` false and starts a new
    // worker; none is left lying.
    void drain() {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    running = false;
                    return;
                }
                next = std::move(jobs.front());
                jobs.pop_front();
            }
            // Called without the lock, so that other threads, and the job's own completion, can
            // queue more work meanwhile.
            next();
        }
    }
};

// The part of the transport that lives on the serial queue. Its members have no lock of their own,
// so everything but the atomic peerCount has to be used from there once the constructor is done.
// Callbacks given to peers hold it weakly: State owns the peers, and a strong reference back would
// keep both alive for good.
struct DirectSSHTransport::State : std::enable_shared_from_this<DirectSSHTransport::State> {
    struct BridgeSource {
        std::string address;
        std::function<void()> authenticated;
    };

    State(asio::io_context& context, DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
          AuthenticationHandler onAuthentication, Options options)
        : context(context),
          configuration(std::move(configuration)),
          devices(std::move(devices)),
          onAuthentication(std::move(onAuthentication)),
          options(options) {}

    asio::io_context& context;
    DirectSSHConfiguration configuration;
    std::shared_ptr<FileWork> files;
    std::unique_ptr<asio::ip::tcp::acceptor> listener;
    // Raised by each start() and stop(), so that an accept handler left over from an earlier
    // listener can tell that it is out of date.
    std::uint64_t listenerGeneration = 0;
    std::optional<std::uint16_t> port;
    std::map<Uuid, std::shared_ptr<DirectSSHPeer>> peers;
    // peers.size(), kept for the host's once-a-second look, which would otherwise wake this queue.
    std::atomic<int> peerCount{0};
    std::set<Uuid> closedByHost;  // sessions closeAllPeers is closing
    std::vector<DirectSSHDevice> devices;
    // Who stands behind a loopback connection, by the client's port on it.
    std::map<std::uint16_t, BridgeSource> bridgeSources;
    AuthenticationHandler onAuthentication;
    Options options;

    const Clock& clock() const { return options.clock ? *options.clock : Clock::system(); }

    // Opens a listener on a loopback port the kernel picks, so the number is known only after bind
    // and is read back from the socket. After stop() it may be called again and will usually get
    // another port. Errors pass down the chain in `error`, and the listener is stored only when
    // the whole chain has succeeded.
    std::uint16_t start() {
        if (!files->ready || files->broken) throw DirectSSHTransportError::unavailable();
        if (listener) throw DirectSSHTransportError::alreadyRunning();
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(context);
        asio::error_code error;
        acceptor->open(asio::ip::tcp::v4(), error);
        if (!error) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
        if (!error) acceptor->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
        if (!error) acceptor->listen(8, error);
        asio::ip::tcp::endpoint local;
        if (!error) local = acceptor->local_endpoint(error);
        // acceptPending() accepts until there is nothing left, and that last call has to return an
        // error rather than block the queue.
        if (!error) acceptor->non_blocking(true, error);
        if (error) throw DirectSSHTransportError::unavailable();
        listener = std::move(acceptor);
        port = local.port();
        ++listenerGeneration;
        waitForConnections();
        return *port;
    }

    void waitForConnections() {
        if (!listener) return;
        listener->async_wait(asio::ip::tcp::acceptor::wait_read,
                             [weak = weak_from_this(), generation = listenerGeneration](const asio::error_code& error) {
                                 auto self = weak.lock();
                                 // Closing the listener fails a pending wait, but a handler
                                 // already queued as successful still runs. Without the generation
                                 // check it would go on waiting on the new listener after a stop()
                                 // and start(), and two chains would accept side by side.
                                 if (!self || error || !self->listener || self->listenerGeneration != generation)
                                     return;
                                 self->acceptPending();
                                 self->waitForConnections();
                             });
    }

    void acceptPending() {
        // A burst larger than kAcceptsPerEvent stays in the backlog until the next wait fires, so
        // other work on the queue gets its turn. The listener is tested each time round because
        // run() can reach callbacks that stop the transport.
        for (int i = 0; i < kAcceptsPerEvent && listener; ++i) {
            asio::ip::tcp::socket connection(context);
            asio::ip::tcp::endpoint peer;
            asio::error_code error;
            listener->accept(connection, peer, error);
            if (error) return;
            if (peers.size() >= kMaximumConnections) continue;  // closed as it goes out of scope
            // Without the flag, an sshd started for another session could inherit this connection.
            if (::fcntl(connection.native_handle(), F_SETFD, FD_CLOEXEC) != 0) continue;
            if (!peer.address().is_v4()) continue;
            const std::uint16_t clientPort = peer.port();
            try {
                // The source is looked up when a key is judged, not at accept: the bridge knows
                // its own port only once it is connected, so its registration may arrive after the
                // connection does.
                run(
                    fs::UniqueFd(connection.release()),
                    [weak = weak_from_this(), clientPort]() -> std::optional<BridgeSource> {
                        auto self = weak.lock();
                        if (!self) return std::nullopt;
                        auto source = self->bridgeSources.find(clientPort);
                        if (source == self->bridgeSources.end()) return std::nullopt;
                        return source->second;
                    },
                    nullptr);
            } catch (const std::exception&) {
                // This connection is closed along with its descriptor; the others in the backlog
                // still get their turn.
                continue;
            }
        }
    }

    // One sshd for the connection. `source` names the client behind it when the verdict is asked
    // for; `ended` hears the end of the session. Throws what DirectSSHPeer::make throws.
    Uuid run(fs::UniqueFd connection, std::function<std::optional<BridgeSource>()> source, Ended ended) {
        // Chosen before the peer exists, because both of its callbacks have to name the session.
        const Uuid sessionID = Uuid::random();
        std::weak_ptr<State> weak = weak_from_this();
        auto created = DirectSSHPeer::make(
            std::move(connection), context.get_executor(), configuration,
            [weak, sessionID, source = std::move(source)](const std::string& fingerprint) {
                auto self = weak.lock();
                return self && self->verdict(sessionID, source(), fingerprint);
            },
            [weak, sessionID, ended = std::move(ended)] {
                bool byHost = true;  // a transport already gone closed it
                if (auto self = weak.lock()) {
                    // Runs inside the peer's close(), on the queue. The entry goes before `ended`
                    // is told, so a new connection offered from there finds the place free.
                    self->peers.erase(sessionID);
                    self->countPeers();
                    byHost = self->closedByHost.erase(sessionID) > 0;
                }
                if (ended) ended(byHost);
            },
            options.loginDeadline);
        // Entered before start(), so that a peer that closes finds its entry to erase.
        peers.emplace(sessionID, created);
        countPeers();
        created->start();
        return sessionID;
    }

    Uuid serve(fs::UniqueFd connection, std::string address, std::function<void()> authenticated, Ended ended) {
        // Needs a started transport, although the connection does not come through the listener:
        // after stop() nobody is served. The throw closes the connection, and `ended` is not
        // called.
        if (!listener || peers.size() >= kMaximumConnections) throw DirectSSHTransportError::unavailable();
        return run(
            std::move(connection),
            [source = BridgeSource{std::move(address), std::move(authenticated)}]() -> std::optional<BridgeSource> {
                return source;
            },
            std::move(ended));
    }

    // A session that has ended already, or was never known, is no error: the client may have left
    // just before.
    void end(const Uuid& session) {
        auto found = peers.find(session);
        if (found == peers.end()) return;
        auto peer = found->second;  // its close erases the entry
        peer->close();
    }

    // Decides on a key that sshd has accepted, against the list in memory, which may be newer than
    // the key file that sshd read. The first enabled device whose fingerprint matches counts.
    // Without a source the answer is the same, but no callback runs and no record is made.
    bool verdict(const Uuid& sessionID, const std::optional<BridgeSource>& source, const std::string& fingerprint) {
        if (files->broken) return false;
        const DirectSSHDevice* device = nullptr;
        for (const auto& candidate : devices) {
            if (candidate.enabled() &&
                pairing::transport::PairingSSH::fingerprint(candidate.publicKey()) == fingerprint) {
                device = &candidate;
                break;
            }
        }
        if (device == nullptr) return false;
        if (source) {
            // Copies: either callback may change the tables.
            const auto authenticated = source->authenticated;
            const DirectSSHAuthentication record{sessionID,       device->id(),
                                                 fingerprint,     configuration.route(),
                                                 source->address, clock().wallSinceReference()};
            // The connection's own callback comes before the transport-wide one; both have
            // returned before the peer lifts its login deadline.
            if (authenticated) authenticated();
            if (onAuthentication) onAuthentication(record);
        }
        return true;
    }

    void countPeers() { peerCount.store(static_cast<int>(peers.size()), std::memory_order_release); }

    // The host's own close: the door must not count it against the client.
    void closeAllPeers() {
        // Closing a peer erases its entry from `peers`, which would upset a loop over that same
        // map. Moved out, the peers also stay alive until the loop is done.
        auto closing = std::move(peers);
        peers.clear();
        countPeers();
        for (auto& [id, peer] : closing) {
            // The mark must be there before close(), whose callback takes it away and so reports
            // byHost as true.
            closedByHost.insert(id);
            peer->close();  // tells `ended` at once
            closedByHost.erase(id);
        }
    }

    // May be called when nothing runs. Registered bridge sources are forgotten too, so they have
    // to be registered again after the next start().
    void stop() {
        if (listener) {
            asio::error_code ignored;
            listener->close(ignored);
            listener.reset();
        }
        ++listenerGeneration;
        port.reset();
        bridgeSources.clear();
        closeAllPeers();
    }
};

namespace {

// A completion for file work, and the wait for it (its failure thrown there).
std::pair<DirectSSHTransport::Done, std::future<void>> waiter() {
    // Shared, because Done is a std::function and needs a callable that can be copied, which a
    // promise cannot be.
    auto outcome = std::make_shared<std::promise<void>>();
    auto finished = outcome->get_future();
    DirectSSHTransport::Done done = [outcome](std::exception_ptr error) {
        if (error) {
            outcome->set_exception(error);
        } else {
            outcome->set_value();
        }
    };
    return {std::move(done), std::move(finished)};
}

}  // namespace

DirectSSHTransport::DirectSSHTransport(DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
                                       AuthenticationHandler onAuthentication, Options options, Done ready)
    : fileThreads_(std::make_unique<WorkerThreads>(std::chrono::milliseconds(0))),
      queue_(std::make_unique<SerialQueue>(kQueueLabel)) {
    // Refuses to run as root, and below also as any user other than the one the configuration
    // names. Both checks come before anything is written or started.
    if (::getuid() == 0) throw DirectSSHTransportError::unavailable();
    if (loginName() != configuration.username()) throw DirectSSHTransportError::unavailable();
    files_ = std::make_shared<FileWork>(configuration.directory());
    state_ = std::make_shared<State>(queue_->context(), std::move(configuration), std::move(devices),
                                     std::move(onAuthentication), options);
    state_->files = files_;
    // Returns before the files are written; `ready` hears the outcome on the file worker, and
    // start() refuses until then.
    begin(std::move(ready));
}

DirectSSHTransport::DirectSSHTransport(DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
                                       AuthenticationHandler onAuthentication, Options options)
    : DirectSSHTransport(std::move(configuration), std::move(devices), std::move(onAuthentication), options, Done{}) {
    // The work begun above is the only work queued: wait for a job behind it.
    auto [done, finished] = waiter();
    queueFileWork(
        [](FileWork& work) {
            if (work.failure) std::rethrow_exception(work.failure);
        },
        std::move(done));
    // Throws what the setup threw. The constructor delegated to has finished by then, so the
    // destructor runs and takes the state and the queue down.
    finished.get();
}

// Queues the first job: create the files object, write both files and let sshd check the options.
// The texts are made and numbered here, before any other change can be asked for, so a later list
// gets a higher number.
void DirectSSHTransport::begin(Done ready) {
    const DirectSSHConfiguration& configuration = state_->configuration;
    FileWork::Write keys =
        files_->ask(configuration.approvedKeysName(), DirectSSHDevice::authorizedKeys(state_->devices));
    FileWork::Write text = files_->ask(configuration.configurationName(), configuration.text());
    queueFileWork(
        [keys = std::move(keys), text = std::move(text), configuration,
         checkLimit = state_->options.configurationCheckLimit](FileWork& work) {
            try {
                work.files = std::make_unique<DirectSSHFiles>(configuration.directory());
                work.files->requirePrivateFile("host_ed25519");
                work.write(keys);
                work.write(text);

                // The server never reads the configuration file: every run gets the same lines as
                // options, and this run proves that it accepts them.
                ProcessOptions test;
                test.executable = DirectSSHPeer::kServerPath;
                test.arguments = {"-t"};
                for (auto& argument : configuration.policyArguments()) test.arguments.push_back(std::move(argument));
                test.inheritEnvironment = true;
                test.output = ProcessOptions::Output::Merged;
                test.timeout = checkLimit;
                test.killGrace = std::chrono::milliseconds(500);
                const ProcessResult result = runProcess(test);
                if (result.timedOut) {
                    // Too slow to tell, not a fault of the configuration.
                    transportLog().error("sshd did not finish checking the configuration in time");
                    throw DirectSSHTransportError::unavailable();
                }
                if (!result.exited || result.exitCode != 0) {
                    // sshd says why (an unreadable key, a missing privilege separation folder).
                    std::string said(result.output.begin(), result.output.end());
                    if (said.size() > 300) said.resize(300);
                    transportLog().error("sshd refused the configuration: " + said);
                    throw DirectSSHTransportError::invalidConfiguration();
                }
            } catch (...) {
                // Every later write fails with the same error.
                work.failure = std::current_exception();
                // Passed on, so that queueFileWork() sets `broken` and hands the same error to
                // `ready`.
                throw;
            }
            // Reached only with both files written and the check passed.
            work.ready = true;
        },
        std::move(ready));
}

// Adds a job and makes sure that a worker is there to run it. The job shares ownership of
// FileWork, so it can finish after the transport is gone. `written`, if given, is called on the
// worker with null on success, or with the error once `broken` is set.
void DirectSSHTransport::queueFileWork(std::function<void(FileWork&)> write, Done written) {
    auto job = [work = files_, write = std::move(write), written = std::move(written)] {
        std::exception_ptr error;
        try {
            write(*work);
        } catch (...) {
            error = std::current_exception();
            work->broken = true;
        }
        if (written) written(error);
    };
    {
        std::lock_guard lock(files_->mutex);
        files_->jobs.push_back(std::move(job));
        if (files_->running) return;
        // Set here rather than by the worker: a second job queued before the thread has begun
        // would otherwise start a second one, and jobs would run side by side.
        files_->running = true;
    }
    // Started from the transport's queue, so the worker runs as the user the transport was made for,
    // whoever asked for the write.
    queue_->async([work = files_, threads = fileThreads_.get()] {
        threads->start(
            "direct-ssh-files", [work](std::stop_token) { work->drain(); }, WorkerThreads::AtEnd::drain);
    });
}

// Runs an asynchronous change and blocks until its files are written. If the write fails, the
// transport is stopped, since disk and memory may disagree. It must not be called from a
// completion on the file worker: the job it waits for could not start until that completion
// returns.
void DirectSSHTransport::waitForFiles(const std::function<void(Done)>& work) {
    auto [done, finished] = waiter();
    work(std::move(done));
    try {
        finished.get();
    } catch (...) {
        stop();
        throw;
    }
}

DirectSSHTransport::~DirectSSHTransport() {
    // State is taken down on its own queue, where no handler can be halfway through it. Its
    // listener and peers use the queue's context, so they have to be gone before the queue is.
    queue_->sync([this] {
        state_->stop();
        state_.reset();
    });
    queue_.reset();
}

std::uint16_t DirectSSHTransport::start() {
    return queue_->sync([this] { return state_->start(); });
}

// Throws before start() and after stop(), when there is no port to name.
std::uint16_t DirectSSHTransport::listeningPort() {
    return queue_->sync([this] {
        if (!state_->port) throw DirectSSHTransportError::unavailable();
        return *state_->port;
    });
}

void DirectSSHTransport::registerBridgeSource(std::uint16_t port, std::optional<std::string> address,
                                              std::function<void()> authenticated) {
    // A second registration for a port replaces the first, and one without an address removes it.
    // Ports are reused by the kernel, so an entry left behind could be taken for a later client's.
    queue_->sync([&] {
        if (address) {
            state_->bridgeSources[port] = State::BridgeSource{std::move(*address), std::move(authenticated)};
        } else {
            state_->bridgeSources.erase(port);
        }
    });
}

Uuid DirectSSHTransport::serve(fs::UniqueFd connection, std::string source, std::function<void()> authenticated,
                               Ended ended) {
    return queue_->sync([&] {
        return state_->serve(std::move(connection), std::move(source), std::move(authenticated), std::move(ended));
    });
}

void DirectSSHTransport::end(const Uuid& session) {
    queue_->sync([&] { state_->end(session); });
}

DirectSSHTransport::Handoff DirectSSHTransport::handoff(std::weak_ptr<DirectSSHTransport> transport,
                                                        std::function<void()> noteLogin) {
    // Builds a function that passes connections to the transport without keeping it alive. What it
    // returns ends that one session, or is empty when the transport has gone; an exception from
    // serve() reaches the caller.
    return [transport = std::move(transport), noteLogin = std::move(noteLogin)](
               fs::UniqueFd connection, std::string source, std::function<void()> authenticated,
               Ended ended) -> std::function<void()> {
        auto strong = transport.lock();
        if (!strong) return nullptr;  // the connection closes with its descriptor
        if (noteLogin) {
            // Wraps the caller's callback so that noteLogin runs first, and runs even when the
            // caller gave none.
            authenticated = [noteLogin, door = std::move(authenticated)] {
                noteLogin();
                if (door) door();
            };
        }
        const Uuid session =
            strong->serve(std::move(connection), std::move(source), std::move(authenticated), std::move(ended));
        return [transport, session] {
            if (auto strong = transport.lock()) strong->end(session);
        };
    };
}

void DirectSSHTransport::stop() {
    queue_->sync([this] { state_->stop(); });
}

void DirectSSHTransport::replaceForwardedPorts(std::vector<std::uint16_t> ports) {
    waitForFiles([&](Done done) { replaceForwardedPorts(std::move(ports), std::move(done)); });
}

// The new ports apply to the next sshd at once, since each is started with options from memory.
// The file follows on the worker; if its write fails, `broken` keeps everyone out.
void DirectSSHTransport::replaceForwardedPorts(std::vector<std::uint16_t> ports, Done written) {
    std::optional<FileWork::Write> write = queue_->sync([&]() -> std::optional<FileWork::Write> {
        State& state = *state_;
        DirectSSHConfiguration replacement(state.configuration.directory(), state.configuration.username(),
                                           std::move(ports), state.configuration.logLevel(),
                                           state.configuration.route());
        // With the same ports nothing is written and no session is cut; `written` is then called
        // at once on the caller's thread.
        if (replacement.forwardedPorts() == state.configuration.forwardedPorts()) return std::nullopt;
        // Asked for here, on the queue, so that the writes are numbered in the order of the changes.
        auto asked = files_->ask(replacement.configurationName(), replacement.text());
        state.configuration = std::move(replacement);
        // Their sshd runs with the old options.
        state.closeAllPeers();
        return asked;
    });
    if (!write) {
        if (written) written(nullptr);
        return;
    }
    queueFileWork([write = std::move(*write)](FileWork& work) { work.write(write); }, std::move(written));
}

void DirectSSHTransport::replaceDevices(std::vector<DirectSSHDevice> devices) {
    waitForFiles([&](Done done) { replaceDevices(std::move(devices), std::move(done)); });
}

void DirectSSHTransport::replaceDevices(std::vector<DirectSSHDevice> devices, Done written) {
    FileWork::Write write = queue_->sync([&] {
        State& state = *state_;
        std::string keys;
        try {
            // Made before the list is replaced, as this is the step that can throw.
            keys = DirectSSHDevice::authorizedKeys(devices);
        } catch (...) {
            // A list that cannot be written leaves nobody in.
            state.stop();
            throw;
        }
        auto asked = files_->ask(state.configuration.approvedKeysName(), std::move(keys));
        // New logins are judged by the new list at once; the file follows.
        state.devices = std::move(devices);
        // Every session ends, even one whose device is also on the new list; its client has to log
        // in again.
        state.closeAllPeers();
        return asked;
    });
    queueFileWork([write = std::move(write)](FileWork& work) { work.write(write); }, std::move(written));
}

// Reads the atomic count without crossing to the queue, so it may lag a moment behind a session
// that is just opening or ending.
int DirectSSHTransport::connectionCount() { return state_->peerCount.load(std::memory_order_acquire); }

DirectSSHConfiguration DirectSSHTransport::configuration() {
    return queue_->sync([this] { return state_->configuration; });
}

}  // namespace tovrelin::ssh_access
