/*
 * Recognises NVMe, ATA and SCSI commands by their bytes and answers them from buffers the test
 * sets up. A FakeDrive holds the answers, the hex loader fills them from fixtures, and the
 * transport copies the matching one into the caller's buffer. Each command leaves a line in a
 * FakeLog that the test can co-own through a shared_ptr, and so read after the transport is gone.
 * Pending check conditions are used up first, one per ATA or SCSI command; NVMe commands do not
 * look at them.
 */
#pragma once
// A drive that answers the SMART commands with byte buffers, for tests of the SMART reader and
// of the annotation above it; plus the loader of the hex dumps under tests/fixtures/smart/.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/smart_transport.h"
#include "support/helpers.h"

namespace testsupport {

using ByteVec = std::vector<std::uint8_t>;

// "size N" and "offset: hex bytes" rows; "#" lines are comments.
inline ByteVec hexFixture(const std::string& relative) {
  std::istringstream in(fixture("smart/" + relative));
  ByteVec bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("size ", 0) == 0) {
      // The size is decimal, unlike the offsets and bytes, which are hex.
      bytes.assign(std::stoul(line.substr(5)), 0);
      continue;
    }
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    // stoul stops at the colon, so "01f0:" reads as 0x1F0.
    std::size_t at = std::stoul(offset, nullptr, 16);
    std::string byte;
    while (row >> byte) bytes.at(at++) = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
  }
  return bytes;
}

// Every answer left unset makes its command fail, as on a drive that does not speak that set.
struct FakeDrive {
  std::optional<ByteVec> nvme_identify_controller{};
  std::optional<ByteVec> nvme_identify_namespace{};
  std::optional<ByteVec> nvme_smart_log{};
  std::optional<ByteVec> inquiry{};
  std::optional<ByteVec> vpd80{};
  std::map<std::uint8_t, ByteVec> log_pages{};  // LOG SENSE answers by page code
  std::optional<ByteVec> request_sense{};
  std::optional<ByteVec> ata_identify{};
  std::optional<ByteVec> ata_smart_data{};
  // Registers instead of a buffer: SMART RETURN STATUS transfers no data, and its verdict is in
  // the LBA mid and high registers.
  std::optional<platform::AtaOutput> ata_return_status{};
  // Sense data the next SCSI commands (ATA PASS-THROUGH among them) are answered with (CHECK
  // CONDITION), one per command, in order, before the drive runs any: a reset leaves a UNIT
  // ATTENTION there.
  std::vector<ByteVec> check_conditions{};
};

// What a fake saw: one text per command, and whether it was destroyed (the device closed).
struct FakeLog {
  std::vector<std::string> commands;
  bool closed = false;
};

class FakeTransport final : public platform::SmartTransport {
 public:
  // The log is dereferenced by each command and by the destructor, so it must not be null.
  FakeTransport(FakeDrive drive, std::shared_ptr<FakeLog> log)
      : drive_(std::move(drive)), log_(std::move(log)) {}
  ~FakeTransport() override { log_->closed = true; }

  // Names the command first, logs it and only then looks for an answer, so a command the drive
  // does not support is recorded before it fails.
  exec::Status nvmeAdmin(const platform::NvmeAdminCommand& cmd,
                         std::span<std::uint8_t> data) override {
    const std::optional<ByteVec>* answer = nullptr;
    std::string what;
    if (cmd.opcode == 0x06 && (cmd.cdw10 & 0xFF) == 0x01) {
      answer = &drive_.nvme_identify_controller, what = "nvme identify controller";
    } else if (cmd.opcode == 0x06 && (cmd.cdw10 & 0xFF) == 0x00) {
      answer = &drive_.nvme_identify_namespace;
      what = "nvme identify namespace " + std::to_string(cmd.nsid);
    } else if (cmd.opcode == 0x02 && (cmd.cdw10 & 0xFF) == 0x02 && cmd.nsid == 0xFFFFFFFF &&
               (cmd.cdw10 >> 16) + 1 == data.size() / 4) {
      // The dword count in the upper half of cdw10 is zero-based: a 512-byte buffer needs 127
      // there, as 127 + 1 == 512 / 4. A wrong count or another namespace id ends up as "nvme
      // other".
      answer = &drive_.nvme_smart_log, what = "nvme smart log";
    } else {
      what = "nvme other";
    }
    log_->commands.push_back(what);
    // A null pointer means the command was not recognised, an empty optional that this drive has
    // no answer for it; both fail alike.
    if (!answer || !*answer)
      return exec::Status::failure("fake: " + what + ": Inappropriate ioctl");
    copy(**answer, data);
    return exec::okStatus();
  }

  // A check condition is returned as success, with the sense data in the SCSI part of the reply,
  // whereas a missing answer is a failure. Callers thus see the two as different outcomes.
  exec::Result<platform::AtaReply> ataPassThrough(const platform::AtaTaskfile& tf,
                                                  std::span<std::uint8_t> data) override {
    using R = exec::Result<platform::AtaReply>;
    if (auto check = pendingCheckCondition()) return R::success({.scsi = std::move(*check)});
    // SMART commands carry the signature 4Fh/C2h in LBA mid and high; without it, B0h is logged as
    // "ata other" and fails.
    bool smart = tf.command == 0xB0 && tf.lba_mid == 0x4F && tf.lba_high == 0xC2;
    const platform::AtaReply done{.scsi = {.completed = true}};
    if (tf.command == 0xEC && data.size() == 512) {
      log_->commands.push_back("ata identify");
      if (!drive_.ata_identify) return R::failure("fake: ata identify: aborted");
      copy(*drive_.ata_identify, data);
      return R::success(done);
    }
    if (smart && tf.features == 0xD0 && data.size() == 512) {
      log_->commands.push_back("ata smart read data");
      if (!drive_.ata_smart_data) return R::failure("fake: smart read data: aborted");
      copy(*drive_.ata_smart_data, data);
      return R::success(done);
    }
    if (smart && tf.features == 0xDA && data.empty()) {
      log_->commands.push_back("ata smart return status");
      if (!drive_.ata_return_status) return R::failure("fake: smart return status: aborted");
      return R::success({.scsi = {.completed = true}, .registers = *drive_.ata_return_status});
    }
    log_->commands.push_back("ata other");
    return R::failure("fake: ata other");
  }

  // A command is matched by CDB length, opcode and an allocation length equal to the buffer size,
  // so a reader that states the wrong length gets "scsi other".
  exec::Result<platform::ScsiReply> scsiDataIn(std::span<const std::uint8_t> cdb,
                                               std::span<std::uint8_t> data) override {
    using R = exec::Result<platform::ScsiReply>;
    if (auto check = pendingCheckCondition()) return R::success(std::move(*check));
    bool inquiry = cdb.size() == 6 && cdb[0] == 0x12;
    // Big-endian in bytes 3 and 4: 00h 24h asks for 36 bytes.
    std::size_t allocation = inquiry ? static_cast<std::size_t>(cdb[3] << 8 | cdb[4]) : 0;
    if (inquiry && allocation == data.size() && cdb[1] == 0 && cdb[2] == 0) {
      log_->commands.push_back("inquiry");
      if (!drive_.inquiry) return R::failure("fake: inquiry: check condition");
      return R::success(done(copy(*drive_.inquiry, data)));
    }
    if (inquiry && allocation == data.size() && cdb[1] == 1 && cdb[2] == 0x80) {
      log_->commands.push_back("inquiry vpd 80");
      if (!drive_.vpd80) return R::failure("fake: vpd 80: check condition");
      return R::success(done(copy(*drive_.vpd80, data)));
    }
    // The top two bits of byte 2 must be 01, which asks for current values; the low six are the
    // page code, so 4Dh in that byte means page 0Dh.
    bool logSense = cdb.size() == 10 && cdb[0] == 0x4D && (cdb[2] & 0xC0) == 0x40 &&
                    static_cast<std::size_t>(cdb[7] << 8 | cdb[8]) == data.size();
    if (logSense) {
      std::uint8_t page = cdb[2] & 0x3F;
      log_->commands.push_back(fmt::format("log sense {:02X}h", page));
      auto it = drive_.log_pages.find(page);
      if (it == drive_.log_pages.end()) return R::failure("fake: log sense: illegal request");
      return R::success(done(copy(it->second, data)));
    }
    if (cdb.size() == 6 && cdb[0] == 0x03 && cdb[4] == data.size()) {
      log_->commands.push_back("request sense");
      if (!drive_.request_sense) return R::failure("fake: request sense: check condition");
      return R::success(done(copy(*drive_.request_sense, data)));
    }
    log_->commands.push_back("scsi other");
    return R::failure("fake: scsi other");
  }

 private:
  // The next of the drive's pending CHECK CONDITIONs, in place of the command.
  std::optional<platform::ScsiReply> pendingCheckCondition() {
    if (drive_.check_conditions.empty()) return std::nullopt;
    ByteVec sense = drive_.check_conditions.front();
    drive_.check_conditions.erase(drive_.check_conditions.begin());
    log_->commands.push_back("check condition");
    return platform::ScsiReply{.sense = std::move(sense), .status = 0x02};
  }
  static platform::ScsiReply done(std::size_t received) {
    return {.completed = true, .received = received};
  }
  // Copies no more than both sides hold, so a short fixture leaves the rest of the caller's buffer
  // untouched. For SCSI the returned count becomes `received`.
  static std::size_t copy(const ByteVec& from, std::span<std::uint8_t> to) {
    std::size_t n = std::min(from.size(), to.size());
    std::copy_n(from.begin(), n, to.begin());
    return n;
  }

  FakeDrive drive_;
  std::shared_ptr<FakeLog> log_;
};

// Pass a log to keep a share of it; the default makes a new one for each call, which goes away
// with the transport.
inline std::unique_ptr<platform::SmartTransport> fakeTransport(
    FakeDrive drive, std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>()) {
  return std::make_unique<FakeTransport>(std::move(drive), std::move(log));
}

// Fixed-format sense data (SPC-4, 4.5.3) with `key`, `asc` and ASCQ 0.
inline ByteVec fixedSense(std::uint8_t key, std::uint8_t asc) {
  return {0x70, 0, key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, 0x00};
}

// The fixtures of a healthy drive of each kind.
inline FakeDrive nvmeDrive() {
  // The namespace answer is 4096 zero bytes: the command succeeds, but each field in it reads 0.
  return {.nvme_identify_controller = hexFixture("nvme-identify-controller.hex"),
          .nvme_identify_namespace = ByteVec(4096),
          .nvme_smart_log = hexFixture("nvme-smart-log.hex")};
}
inline FakeDrive sataDrive() {
  // 4Fh/C2h coming back unchanged is ATA's sign that no threshold is exceeded; a failing drive
  // answers F4h/2Ch.
  return {.inquiry = hexFixture("inquiry-sat.hex"),
          .ata_identify = hexFixture("ata-identify-ssd.hex"),
          .ata_smart_data = hexFixture("ata-smart-data.hex"),
          .ata_return_status = platform::AtaOutput{
              .returned = true, .lba_mid = 0x4F, .lba_high = 0xC2, .status = 0x50}};
}
inline FakeDrive scsiDrive() {
  // With no ATA answers and no log pages, pass-through and LOG SENSE fail, which leaves the
  // inquiry data alone.
  return {.inquiry = hexFixture("inquiry-usb-bridge.hex"), .vpd80 = hexFixture("vpd80.hex")};
}
// A SAS drive as the kernel's scsi_debug disk answers: health and temperature log pages.
inline FakeDrive sasDrive() {
  FakeDrive d = scsiDrive();
  // Page 00h lists the supported pages, so it has to agree with the other keys here; a page
  // missing from the map is refused.
  d.log_pages = {{0x00, hexFixture("scsi-log-supported-pages.hex")},
                 {0x0D, hexFixture("scsi-log-temperature.hex")},
                 {0x2F, hexFixture("scsi-log-ie.hex")}};
  d.request_sense = hexFixture("scsi-request-sense.hex");
  return d;
}

}  // namespace testsupport
