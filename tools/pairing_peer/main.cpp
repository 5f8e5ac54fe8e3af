// pairing_peer: plays a phone pairing with the Mac. It reads an invitation (QR text or link), joins
// the pairing, shows its verification code, polls until the Mac approves or refuses, checks the
// registration it receives against the invitation and its own key, and acknowledges it.
//
// Output, one line per event, flushed at once:
//   code <six digits>        the verification code the user would compare
//   state <waiting|approved|finished|failed>
//   error <invalid|expired|unavailable|rejected|occupied|message>
//   registration <JSON>      what the Mac handed over
// Exit status: 0 finished, 1 refused or failed, 2 bad usage, 3 anything else.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"
#include "pairing/pairing_session.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"

using namespace tovrelin;
using namespace tovrelin::pairing;
using pairing::transport::PairingError;

namespace {

// What the command line asked for. An empty invitation means none was given, while an unset
// publicKey or requestID makes run() generate one.
struct Options {
    std::string invitation;
    std::string name = "Test iPhone";
    std::string kind = "iPhone";
    std::optional<std::string> publicKey;
    std::optional<Uuid> requestID;
    std::chrono::milliseconds pollInterval{1000};
    // With the default interval, 60 polls wait about a minute, plus the time the exchanges take.
    int polls = 60;
    bool acknowledge = true;
};

void say(const std::string& line) {
    std::cout << line << std::endl;  // endl: a reader on a pipe sees every event at once
}

// Writes to standard error so that standard output carries nothing but event lines.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "pairing_peer: " << problem << "\n"
              << "usage: pairing_peer (--invitation TEXT | --invitation-file PATH) [--name NAME] [--kind iPhone|iPad]\n"
              << "       [--public-key LINE | --public-key-file PATH] [--request-id UUID]\n"
              << "       [--poll-interval-ms N] [--polls N] [--no-acknowledge]\n";
    std::exit(2);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An OpenSSH .pub line without its comment, the form the Mac accepts.
std::string keyLineOf(const std::string& text) {
    // For "ssh-ed25519 AAAA me@mac" the first space is at 11 and the second at 16, so the first 16
    // characters, "ssh-ed25519 AAAA", are kept. Text without a space is returned whole, as both
    // positions are then npos.
    const std::size_t first = text.find(' ');
    const std::size_t second =
        first == std::string::npos ? std::string::npos : text.find_first_of(" \t\r\n", first + 1);
    return text.substr(0, second);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so the loop's own step then lands on the
        // following option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--invitation") {
            options.invitation = value();
        } else if (arg == "--invitation-file") {
            options.invitation = readFile(value());
        } else if (arg == "--name") {
            options.name = value();
        } else if (arg == "--kind") {
            options.kind = value();
        } else if (arg == "--public-key") {
            // Used exactly as given; only the file form goes through keyLineOf, which cuts the
            // comment and line end.
            options.publicKey = value();
        } else if (arg == "--public-key-file") {
            options.publicKey = keyLineOf(readFile(value()));
        } else if (arg == "--request-id") {
            options.requestID = Uuid::parse(value());
            if (!options.requestID) usage("not a UUID");
        } else if (arg == "--poll-interval-ms") {
            options.pollInterval = std::chrono::milliseconds(std::stoi(value()));
        } else if (arg == "--polls") {
            options.polls = std::stoi(value());
        } else if (arg == "--no-acknowledge") {
            options.acknowledge = false;
        } else {
            usage("unknown argument " + arg);
        }
    }
    // An empty invitation file ends here too, not only a missing option.
    if (options.invitation.empty()) usage("no invitation");
    return options;
}

// Ends the run for a reply in the failed state; "none" is printed when the reply carries no error
// code.
int refused(const DirectPairingReply& reply) {
    say("state failed");
    say("error " + std::string(reply.error ? PairingError::rawValueOf(*reply.error) : "none"));
    return 1;
}

// Plays the exchange in order: join, poll until approved, check the registration, acknowledge. One
// request object serves throughout with only its action changed, so the token, request ID and
// public key stay the same from step to step.
int run(const Options& options) {
    const Clock& clock = Clock::system();
    const DirectPairingInvitation invitation =
        DirectPairingInvitation::decode(options.invitation, clock.wallSinceReference());
    // The private half of a generated key is not kept, so a run without a given key can complete
    // the pairing but leaves nothing to log in with.
    const std::string publicKey = options.publicKey.value_or(
        pairing::transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw()));

    DirectPairingRequest request =
        DirectPairingRequest::make(DirectPairingRequest::Action::join, invitation.token,
                                   options.requestID.value_or(Uuid::random()), options.name, options.kind, publicKey);
    // Printed before the first exchange, so whoever compares codes has this one before the Mac
    // receives the request.
    say("code " + request.verificationCode());

    DirectPairingReply reply = DirectPairingTLS::exchange(request, invitation);
    request.action = DirectPairingRequest::Action::poll;
    // The first pass judges the reply to the join itself, without waiting. With --polls 2, poll
    // runs 0, 1, 2: two sleeps and two poll exchanges, then the third pass gives up if the Mac is
    // still waiting. With --polls 0 only the join's reply is looked at.
    for (int poll = 0;; ++poll) {
        say("state " + std::string(DirectPairingReply::stateText(reply.state)));
        if (reply.state == DirectPairingReply::State::failed) return refused(reply);
        if (reply.state == DirectPairingReply::State::approved) break;
        if (reply.state == DirectPairingReply::State::finished) {
            say("error finished before approval");
            return 3;
        }
        // Tested after the states above, so an approval in the last allowed reply still counts.
        if (poll >= options.polls) {
            say("error no approval");
            return 1;
        }
        std::this_thread::sleep_for(options.pollInterval);
        reply = DirectPairingTLS::exchange(request, invitation);
    }

    if (!reply.registration) {
        say("error approved without a registration");
        return 3;
    }
    // Comes before the output, so a registration line appears only once this call has returned
    // without throwing.
    reply.registration->validate(invitation, publicKey);
    say("registration " + writeJson(reply.registration->toJson()));
    // Still exit status 0, although the Mac is never told that the registration arrived.
    if (!options.acknowledge) return 0;

    request.action = DirectPairingRequest::Action::acknowledge;
    reply = DirectPairingTLS::exchange(request, invitation);
    say("state " + std::string(DirectPairingReply::stateText(reply.state)));
    if (reply.state == DirectPairingReply::State::failed) return refused(reply);
    // A reply still waiting or approved after the acknowledgement is out of order, hence 3 rather
    // than the 1 of a refusal.
    return reply.state == DirectPairingReply::State::finished ? 0 : 3;
}

}  // namespace

// Turns exceptions from run() into an error line and an exit status: a pairing error gives its raw
// value and 1, any other standard exception its message and 3. Bad usage does not come this way,
// because usage() exits with 2 itself.
int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    try {
        return run(options);
    } catch (const PairingError& error) {
        say("error " + std::string(error.rawValue()));
        return 1;
    } catch (const std::exception& error) {
        say("error " + std::string(error.what()));
        return 3;
    }
}
