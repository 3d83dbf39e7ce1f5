/*
 * Simulates the adapter's side of the host link. exchange checks and strips the CRC seal on sealed
 * links, answer dispatches on the frame's first byte to the ping, rate, drive-list, generic,
 * begin/end, update and reset handlers, and the resulting answer is then altered by armed
 * AnswerFaults, resealed and logged. Generic and update frames reach drives through
 * drivesAnswering, which yields only drives listening at the current rate. busTimeUs is cleared at
 * the start of each exchange and the handlers add CAN wire time to it. The rate, update mode,
 * registered ids, receive counts and fault counters carry over from one frame to the next.
 */
#include "sim/adapter.h"

#include <algorithm>

#include "crc.h"

namespace sim {

namespace {

constexpr uint8_t framePing = 1;
constexpr uint8_t frameRate = 2;
constexpr uint8_t frameAddDrive = 3;
constexpr uint8_t frameGeneric = 4;
constexpr uint8_t frameBegin = 6;
constexpr uint8_t frameEnd = 7;
constexpr uint8_t frameUpdate = 8;
constexpr uint8_t frameReset = 9;
// Generic frame layout as generic() reads it: byte 1 is the payload length, bytes 3-4 the
// little-endian CAN id, and the payload starts at byte 5.
constexpr size_t genericHeader = 5;
constexpr size_t maxPayload = 64;
// Payload length of one drive reply block, used only to charge its wire time in update().
constexpr size_t replyPayload = 24;
// Two drives answering to one id garble it; the adapter then reports an id
// no drive can have.
constexpr uint16_t garbledIdOffset = 2048;

// Rates in Mbps that configRate accepts; any other value leaves currentRate unchanged.
bool validRate(uint8_t r) { return r == 1 || r == 2 || r == 5 || r == 8; }

// Little-endian, e.g. bytes {0x34, 0x12} give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The buffer grows by Crc::sealSize before the CRC is computed over the first len bytes, so the
// seal has room after the body.
void seal(std::vector<uint8_t>& bytes) {
    Crc crc;
    const size_t len = bytes.size();
    bytes.resize(len + Crc::sealSize);
    crc.addCrcToBuf(reinterpret_cast<char*>(bytes.data()), static_cast<unsigned>(len));
}

}  // namespace

// Reset returns currentRate to the same powerUpRate.
Adapter::Adapter(AdapterConfig cfg) : config(std::move(cfg)), currentRate(config.powerUpRate) {}

// Uses the raw link and drops the delay and copy timing of the Answer.
std::optional<std::vector<uint8_t>> Adapter::handleFrame(const std::vector<uint8_t>& frame) {
    auto reply = exchange(frame, Link::Raw);
    if (!reply) {
        return std::nullopt;
    }
    return reply->bytes;
}

std::optional<Adapter::Answer> Adapter::exchange(const std::vector<uint8_t>& frame, Link link) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // The incoming frame is logged before any check, so frames with a bad seal still appear in the
    // log.
    frameLog.record(FrameLog::Direction::FromHost, frame);
    std::vector<uint8_t> body = frame;
    // A sealed frame must be longer than its seal and pass the CRC check; otherwise there is no
    // answer and nothing is logged toward the host.
    if (link == Link::Sealed) {
        Crc crc;
        if (body.size() <= Crc::sealSize || !crc.checkCrcBuf(reinterpret_cast<char*>(body.data()),
                                                             static_cast<unsigned>(body.size()))) {
            return std::nullopt;
        }
        body.resize(body.size() - Crc::sealSize);
    }
    busTimeUs = 0;
    auto reply = answer(body);
    if (!reply) {
        return std::nullopt;
    }
    // For example, with linkLatencyUs 100 and busTimeUs 40 the answer is due after 240 us; the
    // value is 0 while the timing model is disabled.
    const uint64_t wireUs = timingModel.enabled ? 2ull * timingModel.linkLatencyUs + busTimeUs : 0;
    Answer out{*reply, wireUs, std::nullopt};
    // body is non-empty here because answer() returns nullopt for an empty frame. Only answered
    // frames advance the fault counters.
    const std::vector<const AnswerFault*> hits = faultsFor(body[0]);
    // This first pass changes the content before sealing, so the seal still matches the altered
    // bytes. WrongStatus turns 1 into 0 and any other status into 1; Delay values add up; for
    // Twice the last matching fault sets the copy delay.
    for (const AnswerFault* f : hits) {
        if (f->kind == AnswerFault::Kind::WrongEcho && !out.bytes.empty()) {
            out.bytes[0] ^= 0x80;
        } else if (f->kind == AnswerFault::Kind::WrongStatus && out.bytes.size() > 1) {
            out.bytes[1] = out.bytes[1] == 1 ? 0 : 1;
        } else if (f->kind == AnswerFault::Kind::Delay) {
            out.delayUs += f->delayUs;
        } else if (f->kind == AnswerFault::Kind::Twice) {
            out.copyAfterUs = f->delayUs;
        }
    }
    if (link == Link::Sealed) {
        seal(out.bytes);
    }
    // This second pass runs after sealing: Truncate lengths include the seal and BadSeal breaks
    // the seal itself. A Drop discards the answer before it is logged, even if other faults were
    // already applied.
    for (const AnswerFault* f : hits) {
        if (f->kind == AnswerFault::Kind::Truncate) {
            out.bytes.resize(std::min(out.bytes.size(), f->length));
        } else if (f->kind == AnswerFault::Kind::BadSeal && link == Link::Sealed &&
                   !out.bytes.empty()) {
            out.bytes.back() ^= 0x01;
        } else if (f->kind == AnswerFault::Kind::Drop) {
            return std::nullopt;
        }
    }
    frameLog.record(FrameLog::Direction::ToHost, out.bytes);
    // The copy is logged as a second answer right after the first.
    if (out.copyAfterUs) {
        frameLog.record(FrameLog::Direction::ToHost, out.bytes);
    }
    return out;
}

// Every enabled fault matching the id has its seen counter advanced, even outside its window, and
// it hits while first <= seen < first + count; e.g. first 2 and count 3 hit answers 2, 3 and 4.
std::vector<const AnswerFault*> Adapter::faultsFor(uint8_t frameId) {
    std::vector<const AnswerFault*> hits;
    for (ArmedFault& armed : faults) {
        const AnswerFault& f = armed.fault;
        if (f.frameId != 0 && f.frameId != frameId) {
            continue;
        }
        const unsigned n = ++armed.seen;
        if (n >= f.first && (f.count == 0 || n < f.first + f.count)) {
            hits.push_back(&f);
        }
    }
    return hits;
}

std::optional<std::vector<uint8_t>> Adapter::answer(const std::vector<uint8_t>& frame) {
    if (frame.empty()) {
        return std::nullopt;
    }
    const uint8_t id = frame[0];
    // Counted for every id, including unknown ids and malformed frames that get no answer.
    ++received[id];
    switch (id) {
        case framePing:
            return ping();
        case frameRate:
            if (frame.size() < 2) {
                return std::nullopt;
            }
            return configRate(frame[1]);
        case frameAddDrive:
            if (frame.size() < 3) {
                return std::nullopt;
            }
            return addDriveToList(le16(&frame[1]));
        case frameGeneric:
            return generic(frame);
        case frameBegin:
            // update() answers only between begin and end frames.
            updateMode = true;
            return std::vector<uint8_t>{frameBegin, 1};
        case frameEnd:
            updateMode = false;
            return std::vector<uint8_t>{frameEnd, 1};
        case frameUpdate:
            return update(frame);
        case frameReset:
            // Reset clears only adapter state; the drives keep their ids, rates and registers.
            updateMode = false;
            registered.clear();
            currentRate = config.powerUpRate;
            return std::vector<uint8_t>{frameReset, 1};
        default:
            return std::nullopt;
    }
}

// Lists the ids of drives listening at the current rate. When a second drive shares an id, its
// entry becomes id + 2048, and any further drive on that id is skipped; e.g. two drives on id 5
// give one entry 2053.
std::vector<uint8_t> Adapter::ping() const {
    std::vector<uint16_t> ids;
    for (const Drive& d : drives) {
        if (!d.answersAt(currentRate)) {
            continue;
        }
        auto same = std::find(ids.begin(), ids.end(), d.canId());
        if (same != ids.end()) {
            *same = static_cast<uint16_t>(*same + garbledIdOffset);
        } else if (std::find(ids.begin(), ids.end(), d.canId() + garbledIdOffset) == ids.end()) {
            ids.push_back(d.canId());
        }
    }
    // A fixed 33-byte answer: the frame id, then up to 16 little-endian ids, with unused slots
    // left zero.
    std::vector<uint8_t> reply(pingAnswerSize, 0);
    reply[0] = framePing;
    for (size_t i = 0; i < ids.size() && i < maxDrives; ++i) {
        reply[1 + 2 * i] = static_cast<uint8_t>(ids[i]);
        reply[2 + 2 * i] = static_cast<uint8_t>(ids[i] >> 8);
    }
    return reply;
}

std::vector<uint8_t> Adapter::configRate(uint8_t requested) {
    const bool ok = validRate(requested);
    if (ok) {
        currentRate = requested;
    }
    // The version word is sent little-endian whether or not the rate was accepted.
    const uint32_t v = config.version;
    return {frameRate,
            static_cast<uint8_t>(ok ? 1 : 0),
            static_cast<uint8_t>(v),
            static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A duplicate id succeeds without being added again; a new id is refused once 16 are listed. This
// list is not checked against the simulated drives.
std::vector<uint8_t> Adapter::addDriveToList(uint16_t canId) {
    if (std::find(registered.begin(), registered.end(), canId) == registered.end()) {
        if (registered.size() == maxDrives) {
            return {frameAddDrive, 0};
        }
        registered.push_back(canId);
    }
    return {frameAddDrive, 1};
}

// The pointers stay valid when drives are added, because a deque does not move its elements on
// emplace_back.
std::vector<Drive*> Adapter::drivesAnswering(uint16_t canId) {
    std::vector<Drive*> found;
    for (Drive& d : drives) {
        if (d.canId() == canId && d.answersAt(currentRate)) {
            found.push_back(&d);
        }
    }
    return found;
}

std::optional<std::vector<uint8_t>> Adapter::generic(const std::vector<uint8_t>& frame) {
    // The length byte may be at most 64 and must match the frame exactly; e.g. a 10-byte payload
    // needs a 15-byte frame.
    if (frame.size() < genericHeader || frame[1] > maxPayload ||
        frame.size() != genericHeader + frame[1]) {
        return std::nullopt;
    }
    const std::vector<uint8_t> payload(frame.begin() + genericHeader, frame.end());
    std::optional<std::vector<uint8_t>> driveReply;
    // Every drive on the id hears the frame; the first answer wins the bus.
    for (Drive* d : drivesAnswering(le16(&frame[3]))) {
        // Every matching drive processes the payload, so side effects such as register writes
        // reach each of them.
        auto r = d->handlePayload(payload);
        if (r && !driveReply) {
            driveReply = std::move(r);
        }
    }
    // The request's wire time is charged even when no drive answers.
    busTimeUs += static_cast<uint64_t>(TimingModel::canFdFrameUs(payload.size(), currentRate));
    if (!driveReply) {
        return std::nullopt;
    }
    // The drive reply is cut to 64 bytes and then padded, behind the id and status byte 1, to the
    // fixed 66-byte answer.
    driveReply->resize(std::min(driveReply->size(), maxPayload));
    busTimeUs += timingModel.driveTurnaroundUs +
                 static_cast<uint64_t>(TimingModel::canFdFrameUs(driveReply->size(), currentRate));
    std::vector<uint8_t> reply = {frameGeneric, 1};
    reply.insert(reply.end(), driveReply->begin(), driveReply->end());
    reply.resize(genericAnswerSize, 0);
    return reply;
}

std::optional<std::vector<uint8_t>> Adapter::update(const std::vector<uint8_t>& frame) {
    // The frame must be the id byte followed by whole 36-byte blocks; a lone id byte yields a
    // one-byte answer.
    if (!updateMode || (frame.size() - 1) % Drive::blockSize != 0) {
        return std::nullopt;
    }
    // The answer mirrors the request's size, and a block that no drive takes stays all zero.
    std::vector<uint8_t> reply(frame.size(), 0);
    reply[0] = frameUpdate;
    for (size_t at = 1; at < frame.size(); at += Drive::blockSize) {
        const uint8_t* block = &frame[at];
        // The command's wire time comes from the block's own length byte at offset 2.
        busTimeUs += static_cast<uint64_t>(TimingModel::canFdFrameUs(block[2], currentRate));
        for (Drive* d : drivesAnswering(le16(block))) {
            // Drives in the bootloader can still listen at rate 1 and are skipped here; only the
            // first other matching drive takes the block.
            if (!d->inBootloader()) {
                d->takeCommandBlock(block);
                d->fillReplyBlock(&reply[at]);
                busTimeUs +=
                    timingModel.driveTurnaroundUs +
                    static_cast<uint64_t>(TimingModel::canFdFrameUs(replyPayload, currentRate));
                break;
            }
        }
    }
    return reply;
}

Drive& Adapter::addDrive(uint16_t canId, uint8_t rateMbps, uint32_t firmware) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // The deque keeps earlier returned references valid when more drives are added.
    drives.emplace_back(canId, rateMbps, firmware);
    return drives.back();
}

Drive& Adapter::drive(size_t index) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // at() throws std::out_of_range for an index past the end.
    return drives.at(index);
}

// Returns the first drive with that id, whatever its rate.
Drive* Adapter::findDrive(uint16_t canId) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (Drive& d : drives) {
        if (d.canId() == canId) {
            return &d;
        }
    }
    return nullptr;
}

size_t Adapter::driveCount() const {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return drives.size();
}

void Adapter::addFault(const AnswerFault& fault) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    faults.push_back({fault, 0});
}

void Adapter::clearFaults() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    faults.clear();
}

uint8_t Adapter::rate() const {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return currentRate;
}

bool Adapter::inUpdateMode() const {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return updateMode;
}

std::vector<uint16_t> Adapter::registeredIds() const {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return registered;
}

unsigned Adapter::framesReceived(uint8_t frameId) const {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const auto it = received.find(frameId);
    // Returns 0 for ids never received, without inserting them into the map.
    return it != received.end() ? it->second : 0;
}

void Adapter::setVersion(uint32_t word) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    config.version = word;
}

uint32_t Adapter::version() const {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return config.version;
}

}  // namespace sim
