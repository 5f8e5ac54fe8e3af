#pragma once
// For tests: a private PulseAudio server with a null sink as its default output, in its own
// runtime folder (so parallel tests never share a socket), started and ended by the test. It runs
// as whoever runs the test, root included.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/openssl_cli.h"

namespace tovrelin::audio::testing {

class PulseServer {
public:
    static constexpr const char* kSink = "tovrelin_test";

    PulseServer() {
        const std::string dir = folder_.path().string();
        socket_ = dir + "/native";
        {
            std::ofstream config(dir + "/test.pa");
            config << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                   << "load-module module-null-sink sink_name=" << kSink << " rate=48000\n"
                   << "set-default-sink " << kSink << "\n";
        }
        SpawnOptions options;
        options.executable = "/usr/bin/pulseaudio";
        options.arguments = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                             "-F", dir + "/test.pa", "--log-target=stderr", "--log-level=error"};
        options.environment = {{"HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"PULSE_RUNTIME_PATH", dir}};
        server_ = ChildProcess::spawn(options);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until && !ctl({"info"})) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ctl({"info"})) throw std::runtime_error("pulseaudio did not come up");
    }
    ~PulseServer() { server_.terminate(std::chrono::milliseconds(2000)); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    std::string address() const { return "unix:" + socket_; }

    // Runs pactl against this server; true when it succeeded.
    bool ctl(std::vector<std::string> arguments) const {
        ProcessOptions options;
        options.executable = "/usr/bin/pactl";
        options.arguments = {"--server=" + address()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = {{"HOME", folder_.path().string()}};
        options.timeout = std::chrono::seconds(10);
        return runProcess(options).status() == 0;
    }

    // A sine of `frequency` Hz into the null sink, until the server ends.
    bool playSine(int frequency) const {
        return ctl(
            {"load-module", "module-sine", std::string("sink=") + kSink, "frequency=" + std::to_string(frequency)});
    }

private:
    tovrelin::testing::TempDir folder_;
    std::string socket_;
    ChildProcess server_;
};

// The dominant frequency of a signal, from its rising zero crossings.
inline double crossingFrequency(const std::vector<float>& samples, double sampleRate) {
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * sampleRate / static_cast<double>(last - first);
}

}  // namespace tovrelin::audio::testing
