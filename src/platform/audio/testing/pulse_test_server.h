#pragma once
// For tests: a private PulseAudio server with a null sink as its default output, in its own
// runtime folder and on its own session bus (so parallel tests never share a socket), started and
// ended by the test. It is PipeWire's PulseAudio server, as on a GNOME desktop: the PipeWire
// daemon, its session manager (which links a stream to its sink) and pipewire-pulse. It runs as
// whoever runs the test, root included, and touches no sound device of the machine.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/desktop_session.h"
#include "base/testing/openssl_cli.h"

namespace tovrelin::audio::testing {

class PulseServer {
public:
    static constexpr const char* kSink = "tovrelin_test";
    static constexpr int kRate = 48000;

    PulseServer() {
        const std::filesystem::path dir = folder_.path();
        // Only the null sink: no sound card, camera or Bluetooth device of the machine is opened.
        const auto config = dir / "config" / "wireplumber";
        std::filesystem::create_directories(config / "main.lua.d");
        std::filesystem::create_directories(config / "bluetooth.lua.d");
        std::ofstream(config / "main.lua.d" / "80-test-devices.lua") << "alsa_monitor.enabled = false\n"
                                                                        "v4l2_monitor.enabled = false\n"
                                                                        "libcamera_monitor.enabled = false\n";
        std::ofstream(config / "bluetooth.lua.d" / "80-test-devices.lua") << "bluez_monitor.enabled = false\n";
        pipewire_ = start("/usr/bin/pipewire");
        if (!waitFor([&] { return std::filesystem::exists(dir / "pipewire-0"); })) {
            throw std::runtime_error("pipewire did not start");
        }
        wireplumber_ = start("/usr/bin/wireplumber");
        pulse_ = start("/usr/bin/pipewire-pulse");
        if (!waitFor([&] { return ctl({"info"}); })) throw std::runtime_error("pipewire-pulse did not come up");
        if (!ctl({"load-module", "module-null-sink", std::string("sink_name=") + kSink,
                  "rate=" + std::to_string(kRate)})) {
            throw std::runtime_error("no null sink");
        }
        // The default output is the session manager's to set, once it has seen the sink.
        if (!waitFor([&] { return ctl({"set-default-sink", kSink}) && output({"get-default-sink"}) == kSink; })) {
            throw std::runtime_error("the null sink did not become the default output");
        }
    }
    ~PulseServer() {
        for (auto& player : players_) player.terminate(std::chrono::milliseconds(2000));
        pulse_.terminate(std::chrono::milliseconds(2000));
        wireplumber_.terminate(std::chrono::milliseconds(2000));
        pipewire_.terminate(std::chrono::milliseconds(2000));
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    std::string address() const { return "unix:" + (folder_.path() / "pulse" / "native").string(); }

    // Runs pactl against this server; true when it succeeded.
    bool ctl(std::vector<std::string> arguments) const { return pactl(std::move(arguments)).status() == 0; }

    // A sine of `frequency` Hz into the null sink, until the server ends: one second of it (whole
    // periods, so the seams are clean) played over and over by pacat.
    bool playSine(int frequency) {
        const auto file = folder_.path() / ("sine-" + std::to_string(frequency) + ".raw");
        {
            std::ofstream out(file, std::ios::binary);
            for (int i = 0; i < kRate; ++i) {
                const auto sample =
                    static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * frequency * i / static_cast<double>(kRate)));
                out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
            }
        }
        SpawnOptions options = optionsFor("/bin/sh");
        options.arguments = {"-c",
                             "while cat \"$1\"; do :; done | exec pacat --raw --format=s16le --rate=" +
                                 std::to_string(kRate) + " --channels=1 --device=" + kSink + " --server=\"$2\"",
                             "sh", file.string(), address()};
        players_.push_back(ChildProcess::spawn(options));
        return waitFor([&] {
            const auto inputs = output({"list", "short", "sink-inputs"});
            return !inputs.empty() && std::count(inputs.begin(), inputs.end(), '\n') + 1 >= std::ssize(players_);
        });
    }

private:
    ProcessResult pactl(std::vector<std::string> arguments) const {
        ProcessOptions options;
        options.executable = "/usr/bin/pactl";
        options.arguments = {"--server=" + address()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = {{"HOME", folder_.path().string()}};
        options.timeout = std::chrono::seconds(10);
        return runProcess(options);
    }
    // pactl's output, without the line end; empty when it failed.
    std::string output(std::vector<std::string> arguments) const {
        const auto result = pactl(std::move(arguments));
        if (result.status() != 0) return {};
        std::string text(result.output.begin(), result.output.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    SpawnOptions optionsFor(const std::string& executable) const {
        const std::string dir = folder_.path().string();
        SpawnOptions options;
        options.executable = executable;
        options.environment = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", dir},
            {"XDG_RUNTIME_DIR", dir},
            {"XDG_CONFIG_HOME", dir + "/config"},
            {"XDG_STATE_HOME", dir + "/state"},
            {"XDG_DATA_HOME", dir + "/data"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"PIPEWIRE_LOG_SYSTEMD", "false"},
        };
        return options;
    }
    ChildProcess start(const std::string& executable) const { return ChildProcess::spawn(optionsFor(executable)); }

    template <typename Ready>
    static bool waitFor(Ready ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    tovrelin::testing::TempDir folder_;
    tovrelin::testing::PrivateSessionBus bus_;
    ChildProcess pipewire_;
    ChildProcess wireplumber_;
    ChildProcess pulse_;
    std::vector<ChildProcess> players_;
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
