// Records saved and fetched per second through the embedded cloud record store while a second
// process writes to the same file, against plain SQLite statements on a table of the same shape
// in the same run, with the same work and settings (WAL, full sync, one transaction per write,
// the store's wait for a busy file, the row's columns copied out for the caller) and the same kind
// of second writer. Each store benchmark names its plain one as its baseline (rates compared,
// since the second writer's share of the writes differs from run to run); afterwards it prints
// what share of the plain rate the store keeps. Disk and load move these rates a lot between
// moments (a write waits on fdatasync on both sides, and the disk is shared), so each runs nine
// times in a random order with the others (interleaved_repetitions.h gives the order). The
// summary also gives the CPU this process spent per write on each side: what the store itself
// adds, apart from the disk.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/testing/openssl_cli.h"
#include "interleaved_repetitions.h"
#include "platform/cloud/sqlite_cloud_database.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::cloud;

constexpr int kNames = 64;
constexpr std::size_t kEnvelope = 2048;

const Bytes& envelope() {
    static const Bytes bytes = crypto::randomBytes(kEnvelope);
    return bytes;
}

CloudRecord record(const std::string& name) {
    CloudRecord made("TovrelinCloudTask", name);
    made.set("recipientID", CloudValue::text("Tovrelin.CloudTask.bench"));
    made.set("envelope", CloudValue::bytes(envelope()));
    return made;
}

// Plain SQLite on a table shaped like the store's, with the store's settings.
class PlainTable {
public:
    explicit PlainTable(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        // Waits for the other process as the store does, so that both share the file alike.
        sqlite3_busy_handler(db_, &SqliteCloudDatabase::waitForLock, nullptr);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(
            "CREATE TABLE IF NOT EXISTS plain (name TEXT PRIMARY KEY, type TEXT NOT NULL, fields BLOB NOT NULL,"
            " change_tag TEXT NOT NULL, modified REAL NOT NULL) WITHOUT ROWID");
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO plain VALUES (?1, 'TovrelinCloudTask', ?2, 'tag', 0)", -1,
                           &insert_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT name, type, fields, change_tag FROM plain WHERE name = ?1", -1, &select_,
                           nullptr);
    }
    ~PlainTable() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    void insert(const std::string& name) {
        exec("BEGIN IMMEDIATE");
        sqlite3_bind_text(insert_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert_, 2, envelope().data(), static_cast<int>(envelope().size()), SQLITE_STATIC);
        if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("insert failed");
        sqlite3_reset(insert_);
        exec("COMMIT");
    }
    // The row as a caller gets it: its columns copied out, as a fetch hands back its record.
    struct Row {
        std::string name, type, changeTag;
        Bytes fields;
    };
    std::optional<Row> select(const std::string& name) {
        sqlite3_bind_text(select_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<Row> row;
        if (sqlite3_step(select_) == SQLITE_ROW) {
            auto text = [this](int column) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(select_, column)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(select_, column)));
            };
            const auto* fields = static_cast<const std::uint8_t*>(sqlite3_column_blob(select_, 2));
            row = Row{text(0), text(1), text(3), Bytes(fields, fields + sqlite3_column_bytes(select_, 2))};
        }
        sqlite3_reset(select_);
        return row;
    }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

// A second process that writes to the same file until it is told to stop, and then says how
// many writes it finished: as fast as it can, or `perSecond` writes a second when given.
class SecondWriter {
public:
    template <class Write>
    explicit SecondWriter(Write write, int perSecond = 0) {
        int stop[2], report[2];
        if (::pipe(stop) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            std::uint64_t done = 0;
            const auto interval = std::chrono::microseconds(perSecond > 0 ? 1000000 / perSecond : 0);
            auto next = std::chrono::steady_clock::now();
            try {
                for (;; ++done) {
                    const auto wait =
                        std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
                    pollfd closed{stop[0], POLLIN, 0};
                    if (::poll(&closed, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0) break;
                    write(done);
                    next += interval;
                }
            } catch (...) {
                ::_exit(1);
            }
            if (::write(report[1], &done, sizeof done) != sizeof done) ::_exit(1);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
    }
    // Stops the writer and gives the number of writes it finished.
    std::uint64_t finish() {
        ::close(stop_);
        std::uint64_t done = 0;
        if (::read(report_, &done, sizeof done) != sizeof done) done = 0;
        ::close(report_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return done;
    }
    ~SecondWriter() {
        if (pid_ > 0) finish();
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
};

// The reads' second writer keeps one pace in both reading benchmarks: each write it commits makes
// the reader's next lookup start from a cold page cache, so the reads compare alike only under the
// same number of writes.
constexpr int kReadersWriterPace = 100;

std::string name(std::uint64_t i, const char* owner) { return std::string(owner) + "-" + std::to_string(i % kNames); }

// Records per second of both processes together, filled in from the runs' real times: the mean
// over the repetitions of each.
struct Rate {
    double sum = 0;
    int runs = 0;
    double mean() const { return runs > 0 ? sum / runs : 0; }
};
Rate rates[4];       // plain insert, store save, plain select, store fetch
Rate cpuPerCall[4];  // µs of this thread's CPU per call, the same order

// The second process's writes count too: both write at once, and either may win the lock more
// often. `own` is what this process did in the measured loop.
void finish(benchmark::State& state, SecondWriter& other, bool countOther) {
    const std::uint64_t theirs = other.finish();
    state.counters["other_writes"] = static_cast<double>(theirs);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() + (countOther ? theirs : 0)));
}

void BM_PlainInsertWithSecondWriter(benchmark::State& state) {
    tovrelin::testing::TempDir dir;
    const std::string path = (dir / "plain.sqlite").string();
    PlainTable table(path);
    SecondWriter other([&path](std::uint64_t i) {
        static PlainTable own(path);
        own.insert(name(i, "other"));
    });
    std::uint64_t i = 0;
    for (auto _ : state) table.insert(name(i++, "bench"));
    finish(state, other, true);
}

void BM_StoreSaveWithSecondWriter(benchmark::State& state) {
    tovrelin::testing::TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    SqliteCloudDatabase database(path);
    SecondWriter other([&path](std::uint64_t i) {
        static SqliteCloudDatabase own(path);
        own.modify({record(name(i, "other"))}, {}, CloudSavePolicy::allKeys, true);
    });
    // Default-policy saves, each with the tag the previous save of that name gave back.
    state.SetLabel("baseline=BM_PlainInsertWithSecondWriter");
    std::map<std::string, std::optional<std::string>> tags;
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::string key = name(i++, "bench");
        CloudRecord next = record(key);
        next.changeTag = tags[key];
        tags[key] = database.save(next).changeTag;
    }
    finish(state, other, true);
}

void BM_PlainSelectWithSecondWriter(benchmark::State& state) {
    tovrelin::testing::TempDir dir;
    const std::string path = (dir / "plain.sqlite").string();
    PlainTable table(path);
    for (int i = 0; i < kNames; ++i) table.insert(name(i, "bench"));
    SecondWriter other(
        [&path](std::uint64_t i) {
            static PlainTable own(path);
            own.insert(name(i, "other"));
        },
        kReadersWriterPace);
    std::uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(table.select(name(i++, "bench")));
    finish(state, other, false);
}

void BM_StoreFetchWithSecondWriter(benchmark::State& state) {
    tovrelin::testing::TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    SqliteCloudDatabase database(path);
    for (int i = 0; i < kNames; ++i) database.save(record(name(i, "bench")));
    SecondWriter other(
        [&path](std::uint64_t i) {
            static SqliteCloudDatabase own(path);
            own.modify({record(name(i, "other"))}, {}, CloudSavePolicy::allKeys, true);
        },
        kReadersWriterPace);
    state.SetLabel("baseline=BM_PlainSelectWithSecondWriter");
    std::uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(database.fetch(name(i++, "bench")));
    finish(state, other, false);
}

BENCHMARK(BM_PlainInsertWithSecondWriter)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoreSaveWithSecondWriter)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainSelectWithSecondWriter)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoreFetchWithSecondWriter)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Nine repetitions unless the caller chooses: three leave the ratio to the disk's moods.
    std::vector<char*> given(argv, argv + argc);
    static char nine[] = "--benchmark_repetitions=9";
    static char interleaved[] = "--benchmark_enable_random_interleaving=true";
    const bool chosen = std::any_of(given.begin() + 1, given.end(), [](const char* argument) {
        const std::string_view flag = argument;
        return flag.starts_with("--benchmark_repetitions") ||
               flag.starts_with("--benchmark_enable_random_interleaving");
    });
    if (!chosen) {
        given.push_back(nine);
        given.push_back(interleaved);
    }
    std::vector<char*> arguments =
        tovrelin::bench::withInterleavedRepetitions(static_cast<int>(given.size()), given.data());
    int count = static_cast<int>(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    // Each benchmark's time differs, so compare their rates.
    struct Timing : benchmark::ConsoleReporter {
        bool ReportContext(const Context& context) override { return ConsoleReporter::ReportContext(context); }
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const auto& run : runs) {
                if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
                const std::string& name = run.benchmark_name();
                auto items = run.counters.find("items_per_second");
                const double rate = items != run.counters.end() ? double(items->second) : 0;
                int which = -1;
                if (name.find("PlainInsert") != std::string::npos) which = 0;
                if (name.find("StoreSave") != std::string::npos) which = 1;
                if (name.find("PlainSelect") != std::string::npos) which = 2;
                if (name.find("StoreFetch") != std::string::npos) which = 3;
                if (which < 0) continue;
                rates[which].sum += rate;
                ++rates[which].runs;
                if (run.iterations > 0) {
                    cpuPerCall[which].sum += run.cpu_accumulated_time * 1e6 / static_cast<double>(run.iterations);
                    ++cpuPerCall[which].runs;
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double insert = rates[0].mean(), save = rates[1].mean(), select = rates[2].mean(), fetch = rates[3].mean();
    if (insert > 0 && save > 0) {
        std::printf("store saves %.0f records/s against %.0f plain inserts/s: %.2f of the plain rate\n", save, insert,
                    save / insert);
        std::printf("CPU per write: %.0f us per store save against %.0f us per plain insert\n", cpuPerCall[1].mean(),
                    cpuPerCall[0].mean());
    }
    if (select > 0 && fetch > 0)
        std::printf("store fetches %.0f records/s against %.0f plain selects/s: %.2f of the plain rate\n", fetch,
                    select, fetch / select);
    return 0;
}
