/*
 * Races whole flashes of the embedded image by ZELVIK_CAN_Flasher and the bare client, each run
 * against a simulator of its own, and checks every run before its figures count. raceFlashes turns
 * flashExchanges into the list of frames both clients must send, then hands one closure per side
 * to takeTurns. flashOnce starts a SimProcess that writes the drive image and a frame log into the
 * work directory, runs the client through runMeasured, stops the simulator, and then checks exit
 * status, printed text, written image and logged host frames in that order. medians folds each
 * side's runs into FlashFigures, and any mismatch throws through fail.
 */
#include "flashRace.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchStats.h"
#include "exchangeScript.h"
#include "measuredRun.h"
#include "simProcess.h"
#include "uploader.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

constexpr size_t pageSize = 2048;
// hostFramesOfLog tests the size before taking each byte, so a frame stops growing once it holds
// longestFrame + 1 bytes.
constexpr size_t longestFrame = 1024;

struct Client {
    std::string name;
    std::vector<std::string> argv;
    std::string mustPrint;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing image or output file
    // fails the comparison that follows instead of throwing here.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a drive holds after a flash: the image in whole pages, zero-filled.
std::string programmedImage() {
    std::string image(reinterpret_cast<const char*>(zk55_bin), zk55_bin_len);
    // Rounds up to whole pages: a 5000-byte image becomes (5000 + 2047) / 2048 * 2048 = 6144
    // bytes, the last 1144 of them zero; an image already a multiple of 2048 keeps its size.
    image.resize((image.size() + pageSize - 1) / pageSize * pageSize, '\0');
    return image;
}

// The host's frames in the simulator's log, whose lines read
// "<time> RX|TX <hex bytes>".
Frames hostFramesOfLog(const std::string& path) {
    std::ifstream log(path);
    Frames frames;
    for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        std::string time, direction;
        // Only RX lines are the host's frames; TX lines and lines without two words are skipped.
        if (!(words >> time >> direction) || direction != "RX") {
            continue;
        }
        std::vector<uint8_t> frame;
        // The hex flag stays set on the stream, and reading stops at the first word that is not
        // hex or at the end of the line; an RX line without bytes still adds an empty frame.
        for (unsigned byte = 0; frame.size() <= longestFrame && words >> std::hex >> byte;) {
            frame.push_back(static_cast<uint8_t>(byte));
        }
        frames.push_back(frame);
    }
    return frames;
}

void checkFrames(const Frames& sent, const Frames& expected, const std::string& client) {
    if (sent == expected) {
        return;
    }
    // Counts the leading frames both lists share; when one list is a prefix of the other, the
    // count is the shorter length, and the message gives it one-based.
    size_t i = 0;
    while (i < sent.size() && i < expected.size() && sent[i] == expected[i]) {
        ++i;
    }
    fail("the frames of " + client + " differ from the bare client's script at frame " +
         std::to_string(i + 1) + " (sent " + std::to_string(sent.size()) + ", script " +
         std::to_string(expected.size()) + ")");
}

RunMeasure flashOnce(const BenchSetup& setup, unsigned latencyUs, const Client& client,
                     const Frames& script) {
    const std::string image = setup.workDir + "/drive.bin";
    const std::string log = setup.workDir + "/frames.log";
    const std::string output = setup.workDir + "/client.out";
    // A fresh simulator per run, so the image file and the frame log hold this run alone.
    SimProcess sim(setup.sim, {"--link", benchDevice, "--drive",
                               std::to_string(flashDriveId) + ",image-out=" + image, "--log", log,
                               "--timing", "--latency-us", std::to_string(latencyUs)});
    const RunMeasure m = runMeasured(client.argv, output);
    // The simulator is stopped before any check because the image and log files are only complete
    // after it ends; a run that fails later still leaves it stopped.
    if (!sim.stop()) {
        fail("skelda-sim did not end cleanly after " + client.name);
    }
    if (m.status != 0) {
        fail(client.name + " ended with status " + std::to_string(m.status) + ":\n" +
             readFile(output));
    }
    if (readFile(output).find(client.mustPrint) == std::string::npos) {
        fail(client.name + " did not print \"" + client.mustPrint + "\"");
    }
    // Compared with the padded image, so the drive must hold the zero fill of the last page too.
    if (readFile(image) != programmedImage()) {
        fail("the drive does not hold the embedded image after " + client.name);
    }
    // Only the frames the host sent are compared; the answers and the timing between frames are
    // not.
    checkFrames(hostFramesOfLog(log), script, client.name);
    return m;
}

FlashFigures medians(const std::vector<RunMeasure>& runs) {
    std::vector<double> wall, cpu, own;
    for (const RunMeasure& m : runs) {
        wall.push_back(m.wallS);
        cpu.push_back(m.cpuS);
        own.push_back(m.ownCpuS);
    }
    // Each median is taken on its own, so the three figures may come from different runs.
    return {median(wall), median(cpu), median(own)};
}

}  // namespace

FlashRace raceFlashes(const BenchSetup& setup, unsigned latencyUs, int rounds) {
    const std::string id = std::to_string(flashDriveId);
    const Client flasher{
        "ZELVIK_CAN_Flasher", {setup.flasher, "--id", id, "--baud", "1M"}, "Flashing Complete."};
    // The bare client gets the device and the drive id and has no text it must print beyond the
    // empty one.
    const Client bare{"the bare client", {setup.bareClient, benchDevice, id}, ""};
    Frames script;
    for (const Exchange& step : flashExchanges(flashDriveId)) {
        script.push_back(step.frame);
    }
    std::vector<RunMeasure> flasherRuns, bareRuns;
    takeTurns(
        rounds, [&] { flasherRuns.push_back(flashOnce(setup, latencyUs, flasher, script)); },
        [&] { bareRuns.push_back(flashOnce(setup, latencyUs, bare, script)); });
    return {medians(flasherRuns), medians(bareRuns)};
}
