/*
 * Sends drive commands to a Linux block device through ioctls on one file descriptor, which the
 * transport owns from opening until destruction. NVMe commands have their own ioctl, while ATA and
 * SCSI commands share a single SG_IO path, an ATA taskfile being wrapped in a 16-byte CDB first.
 * On that shared path a failed ioctl is an error, but a command the drive did not complete is
 * still a successful result whose reply carries the sense and status bytes. A second transport can
 * wrap any other one, forwarding each command, logging the outcome and handing the answer back
 * unchanged.
 */
#include "platform/smart_transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "exec/debug_log.h"
#include "exec/file.h"
#include "platform/ata_commands.h"
#include "platform/scsi_sense.h"

namespace platform {
namespace {

// In milliseconds, so 10 seconds, for both the NVMe and the SG_IO ioctl.
constexpr unsigned kCommandTimeoutMs = 10000;

// Owns the buffer the kernel writes sense data into, so it must outlive the ioctl; reply() then
// copies out only the part that was filled.
struct SgOutcome {
  bool ok = false;  // the command completed with good status
  std::uint8_t status = 0;
  std::uint16_t host = 0;
  std::uint16_t driver = 0;
  std::size_t received = 0;
  std::array<std::uint8_t, 64> sense{};
  std::size_t senseLength = 0;

  ScsiReply reply() const {
    // Stays in range because sgIo caps senseLength at the 64 bytes of the buffer.
    const ByteView s = ByteView(sense).first(senseLength);
    return {.completed = ok,
            .received = received,
            .sense = {s.begin(), s.end()},
            .status = status,
            .host = host,
            .driver = driver};
  }
};

class LinuxTransport final : public SmartTransport {
 public:
  explicit LinuxTransport(int fd) : fd_(fd) {}
  ~LinuxTransport() override { ::close(fd_); }
  LinuxTransport(const LinuxTransport&) = delete;
  LinuxTransport& operator=(const LinuxTransport&) = delete;

  exec::Status nvmeAdmin(const NvmeAdminCommand& cmd, std::span<std::uint8_t> data) override {
    // Zeroed so that the fields not set below, such as the metadata address and the other command
    // words, reach the drive as 0.
    nvme_admin_cmd c{};
    c.opcode = cmd.opcode;
    c.nsid = cmd.nsid;
    c.addr = reinterpret_cast<std::uintptr_t>(data.data());
    c.data_len = static_cast<std::uint32_t>(data.size());
    c.cdw10 = cmd.cdw10;
    c.cdw11 = cmd.cdw11;
    c.timeout_ms = kCommandTimeoutMs;
    int r = ::ioctl(fd_, NVME_IOCTL_ADMIN_CMD, &c);
    if (r < 0) {
      // Saved at once, since the formatting below may itself change errno.
      const int e = errno;
      return exec::Status::failure(base::errnoError(
          e, fmt::format("NVMe admin command {:#04x}: {}", cmd.opcode, std::strerror(e))));
    }
    // The ioctl has three outcomes: negative is an OS error in errno, positive is the NVMe status
    // the controller returned, 0 is success.
    if (r > 0) {
      return exec::Status::failure(
          fmt::format("NVMe admin command {:#04x}: status {:#x}", cmd.opcode, r));
    }
    return exec::okStatus();
  }

  // Each command once: the commands above read the sense and send one again after a UNIT
  // ATTENTION.
  exec::Result<AtaReply> ataPassThrough(const AtaTaskfile& tf,
                                        std::span<std::uint8_t> data) override {
    auto sg = sgIo(ataPassThrough16Cdb(tf, !data.empty()), data);
    if (!sg) return exec::Result<AtaReply>::failure(sg.error());
    AtaReply reply{.scsi = sg->reply()};
    // Decoded whether or not the command completed: the registers travel in the sense data, which
    // can come with CHECK CONDITION even when the ATA command itself worked. A reply may therefore
    // have completed false and registers set.
    reply.registers = decodeAtaStatusSense(reply.scsi.sense);
    return exec::Result<AtaReply>::success(std::move(reply));
  }

  exec::Result<ScsiReply> scsiDataIn(std::span<const std::uint8_t> cdb,
                                     std::span<std::uint8_t> data) override {
    auto sg = sgIo(cdb, data);
    if (!sg) return exec::Result<ScsiReply>::failure(sg.error());
    return exec::Result<ScsiReply>::success(sg->reply());
  }

 private:
  exec::Result<SgOutcome> sgIo(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) {
    SgOutcome o;
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    // An empty buffer selects a command without data; nothing here ever writes to the drive.
    h.dxfer_direction = data.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.mx_sb_len = static_cast<unsigned char>(o.sense.size());
    h.dxfer_len = static_cast<unsigned>(data.size());
    h.dxferp = data.empty() ? nullptr : data.data();
    // The kernel only reads the CDB; the structure has no const member for it.
    h.cmdp = const_cast<unsigned char*>(cdb.data());
    h.sbp = o.sense.data();
    h.timeout = kCommandTimeoutMs;
    if (::ioctl(fd_, SG_IO, &h) < 0) {
      const int e = errno;
      return exec::Result<SgOutcome>::failure(
          base::errnoError(e, fmt::format("SG_IO {:#04x}: {}", cdb[0], std::strerror(e))));
    }
    // Covers the SCSI, host and driver status together; when it is false the outcome is still
    // returned as a success, with the details for the caller to judge.
    o.ok = (h.info & SG_INFO_OK_MASK) == SG_INFO_OK;
    o.status = h.status;
    o.host = h.host_status;
    o.driver = h.driver_status;
    o.senseLength = std::min<std::size_t>(h.sb_len_wr, o.sense.size());
    int resid = h.resid < 0 ? 0 : h.resid;
    // The residual is what was asked for but not transferred: 512 bytes asked with a residual of
    // 476 gives 36 received. A negative residual counts as 0 and one above the request is capped,
    // so the unsigned subtraction cannot wrap.
    o.received = data.size() - std::min<std::size_t>(static_cast<std::size_t>(resid), data.size());
    return exec::Result<SgOutcome>::success(o);
  }

  int fd_;
};

}  // namespace

exec::Result<std::unique_ptr<SmartTransport>> openLinuxTransport(const std::string& path) {
  using R = exec::Result<std::unique_ptr<SmartTransport>>;
  // Non-blocking: a removable drive without medium must not stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return base::errnoError(e, exec::sysError("open", path, e));
  }
  // Takes ownership of the descriptor before the checks below, so each early return closes it.
  auto transport = std::make_unique<LinuxTransport>(fd);
  // Drive ioctls are only ever sent to block devices, never to whatever else the path names.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return base::errnoError(e, exec::sysError("stat", path, e));
  }
  if (!S_ISBLK(st.st_mode)) return R::failure(path + ": not a block device");
  return R::success(std::move(transport));
}

namespace {

class TracingTransport final : public SmartTransport {
 public:
  TracingTransport(std::unique_ptr<SmartTransport> inner, std::string device)
      : inner_(std::move(inner)), device_(std::move(device)) {}

  exec::Status nvmeAdmin(const NvmeAdminCommand& cmd, std::span<std::uint8_t> data) override {
    auto st = inner_->nvmeAdmin(cmd, data);
    exec::debugf("SMART {} : NVMe admin opcode {:#04x} : {} ({} octets)", device_, cmd.opcode,
                 outcome(st), data.size());
    return st;
  }

  exec::Result<AtaReply> ataPassThrough(const AtaTaskfile& tf,
                                        std::span<std::uint8_t> data) override {
    auto got = inner_->ataPassThrough(tf, data);
    std::string shown = outcome(got);
    // Registers count as an answer even without good SCSI status, because they arrive through the
    // sense data. A completed command without registers falls back to a default AtaOutput and
    // shows status 0x00.
    if (got && (got->scsi.completed || got->registers)) {
      shown = fmt::format("OK, statut {:#04x}", got->registers.value_or(AtaOutput{}).status);
    } else if (got) {
      shown = failure(kAtaPassThrough16, got->scsi);
    }
    exec::debugf("SMART {} : ATA commande {:#04x} features {:#04x} : {} ({} octets)", device_,
                 tf.command, tf.features, shown, data.size());
    return got;
  }

  exec::Result<ScsiReply> scsiDataIn(std::span<const std::uint8_t> cdb,
                                     std::span<std::uint8_t> data) override {
    auto got = inner_->scsiDataIn(cdb, data);
    // An empty CDB is traced as opcode 0 instead of being read out of bounds.
    const std::uint8_t opcode = cdb.empty() ? 0 : cdb[0];
    std::string shown = outcome(got);
    if (got && !got->completed) shown = failure(opcode, *got);
    // Received bytes are shown only for a completed command; an incomplete or failed one shows 0.
    exec::debugf("SMART {} : SCSI opcode {:#04x} : {} ({} octets)", device_, opcode, shown,
                 got && got->completed ? got->received : 0);
    return got;
  }

 private:
  template <typename T>
  static std::string outcome(const exec::Result<T>& r) {
    return r ? "OK" : r.error();
  }
  static std::string failure(std::uint8_t opcode, const ScsiReply& r) {
    return describeScsiFailure(opcode, r.sense, r.status, r.host, r.driver);
  }

  std::unique_ptr<SmartTransport> inner_;
  std::string device_;
};

}  // namespace

std::unique_ptr<SmartTransport> traceTransport(std::unique_ptr<SmartTransport> inner,
                                               std::string device) {
  return std::make_unique<TracingTransport>(std::move(inner), std::move(device));
}

}  // namespace platform
