/*
 * Finds and measures the disks the agent may work on and gives whole-buffer access to them.
 * systemDisks walks a sysfs block directory and builds a Disk with size, model and serial for each
 * whole disk it keeps. parseDiskOption builds a Disk from a command-line path and options,
 * measuring it through diskSize. openDiskIo opens a device read-write behind the DiskIo interface,
 * whose FileDisk implementation relies on preadAll and pwriteAll to finish every transfer or fail
 * with errno set.
 */
#include "agent/disks.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kes::agent {

// A negative descriptor, as from a failed open, is not closed.
Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// pread may return fewer bytes than asked; the loop advances buffer and offset by what came back
// until n reaches zero.
bool preadAll(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0) {
            // A signal interrupted the call, so it is retried at the same offset.
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = EIO; // the disk ended before its size
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

bool pwriteAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // pwrite returning 0 for a nonzero count is reported as no room left.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

namespace {

// Returns the first line of a sysfs attribute with trailing blanks and newline removed and leading
// spaces stripped; a missing file gives an empty string.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\t'))
        line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && line[start] == ' ')
        ++start;
    return line.substr(start);
}

// The unit serial number page of a SCSI or SATA disk: four header bytes, then the serial.
std::string vpdSerial(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(in)), {});
    // A page with no bytes past the header gives no serial.
    if (page.size() <= 4) return {};
    std::string serial;
    // Only printable characters other than the space are kept, so padding drops out: header bytes
    // followed by "  S123  " give "S123".
    for (std::size_t i = 4; i < page.size(); ++i)
        if (page[i] > ' ' && page[i] < 127) serial += page[i];
    return serial;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Owns the descriptor passed in and closes it on destruction.
class FileDisk final : public DiskIo {
public:
    explicit FileDisk(int fd) : fd_(fd) {}
    ~FileDisk() override { ::close(fd_); }
    FileDisk(const FileDisk&) = delete;
    FileDisk& operator=(const FileDisk&) = delete;

    bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        return preadAll(fd_, p, n, offset);
    }
    bool write(const std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        return pwriteAll(fd_, p, n, offset);
    }
    bool sync() override {
        // fdatasync pushes the written data to the device; the advice then drops the cached pages
        // of the whole file, since offset 0 with length 0 reaches to its end, so later reads go to
        // the disk.
        if (::fdatasync(fd_) != 0) return false;
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        return true;
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<DiskIo> openDiskIo(const std::string& device, std::string& error) {
    // Read-write, because both DiskIo directions need it; the FileDisk owns the descriptor from
    // here on.
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot open the disk " + device + ": " + std::strerror(errno) + ".";
        return nullptr;
    }
    return std::make_unique<FileDisk>(fd);
}

std::uint64_t diskSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    // A regular file's size is its length and a block device's comes from the BLKGETSIZE64 ioctl;
    // anything else, or a failed call, gives 0.
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) == 0) return size;
    }
    return 0;
}

bool parseDiskOption(const std::string& text, Disk& disk, std::string& error) {
    Disk d;
    // The text before the first comma is the path, and each later comma-separated item must be
    // serial= or model=. "img.raw,serial=S1,model=M" gives device img.raw, serial S1 and model M;
    // a repeated option keeps its last value.
    std::size_t at = text.find(',');
    d.device = text.substr(0, at);
    while (at != std::string::npos) {
        const std::size_t next = text.find(',', at + 1);
        const std::string item =
            text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (startsWith(item, "serial="))
            d.serial = item.substr(7);
        else if (startsWith(item, "model="))
            d.model = item.substr(6);
        else {
            error = "Unknown disk option \"" + item + "\" in --disk " + text + ".";
            return false;
        }
        at = next;
    }
    // Opened read-only just to measure it, and closed again before any return.
    const int fd = ::open(d.device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot open the disk " + d.device + ": " + std::strerror(errno) + ".";
        return false;
    }
    d.size = diskSize(fd);
    ::close(fd);
    // A size of 0 covers both a path that is neither a regular file nor a block device and an
    // empty one.
    if (d.size == 0) {
        error = d.device + " is neither a file nor a disk, or it is empty.";
        return false;
    }
    // disk is assigned only when every check has passed.
    disk = d;
    return true;
}

std::vector<Disk> systemDisks(const std::string& sysBlock) {
    std::vector<Disk> out;
    DIR* dir = ::opendir(sysBlock.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Dot entries are skipped, as are loop, RAM, optical, compressed-RAM, device-mapper,
        // software-RAID and floppy devices.
        if (name.empty() || name[0] == '.' || startsWith(name, "loop") || startsWith(name, "ram") ||
            startsWith(name, "sr") || startsWith(name, "zram") || startsWith(name, "dm-") ||
            startsWith(name, "md") || startsWith(name, "fd"))
            continue;
        const std::string base = sysBlock + "/" + name;
        // A removable drive reporting zero sectors has no medium to work on.
        if (readLine(base + "/removable") == "1" && readLine(base + "/size") == "0") continue;
        // The sector count must be plain digits so std::stoull cannot throw.
        const std::string sectors = readLine(base + "/size");
        if (sectors.empty() || sectors.find_first_not_of("0123456789") != std::string::npos)
            continue;
        Disk d;
        d.device = "/dev/" + name;
        d.size = std::stoull(sectors) * 512; // the kernel counts 512-byte sectors here
        if (d.size == 0) continue;
        d.model = readLine(base + "/device/model");
        d.serial = readLine(base + "/device/serial");
        // Serial sources are tried in order until one is non-empty: the device's serial attribute,
        // the disk's own, the unit serial number page, then the wwid.
        if (d.serial.empty()) d.serial = readLine(base + "/serial");
        if (d.serial.empty()) d.serial = vpdSerial(base + "/device/vpd_pg80");
        if (d.serial.empty()) d.serial = readLine(base + "/device/wwid");
        out.push_back(d);
    }
    ::closedir(dir);
    return out;
}

} // namespace kes::agent
