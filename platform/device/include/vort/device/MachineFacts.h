// The Linux facts behind the machine identifiers that programs read through device requests and
// the adapter list: fixed and removable disks with udev's serial and model, and network
// interfaces with their hardware address, IPv4 address, default gateway and whether they are
// virtual.
//
// Where the facts come from: the running system (/sys, udev's database /run/udev/data,
// /proc/net/route, getifaddrs), or, when HKLM\SOFTWARE\Vort\Test "MachineFactsRoot" (REG_SZ)
// names a folder, a fake machine below it:
//   sys/block/<disk>/{dev,removable}         the disks ("8:0", "0" or "1")
//   run/udev/data/b<major>:<minor>           udev's records ("E:ID_SERIAL_SHORT=...", "E:ID_MODEL=...")
//   sys/devices/virtual/net/<interface>/     the virtual interfaces
//   proc/net/route                           the routing table as the kernel prints it
//   interfaces                               the interface list, one a line: "<name> <mac|-> <ipv4|-> <mask|->"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vort::device {

// The fake machine's folder; empty on the running system.
std::string MachineFactsRoot();

// One disk as "\\.\PhysicalDriveN" shows it, N its position in this list (sorted by name;
// loop, RAM, device-mapper, RAID and optical devices are not disks here).
struct DiskFacts {
    std::string name;  // "sda"
    std::string serial;
    std::string model;
    bool removable = false;
    // The drive's own IDENTIFY record (HDIO_GET_IDENTITY) where the system let us read it.
    std::vector<uint16_t> identify;
};
std::vector<DiskFacts> PhysicalDrives();

// The 256 words of an ATA IDENTIFY record for the disk: the drive's own, else one made of the
// serial (words 10-19) and model (27-46), two characters a word with the first in the high byte,
// blank-padded, and word 0 bit 7 for a removable drive.
std::vector<uint16_t> IdentifyRecord(const DiskFacts& disk);

struct InterfaceFacts {
    std::string name;
    std::vector<uint8_t> address;  // hardware address, empty when none
    std::string ipv4 = "0.0.0.0", mask = "0.0.0.0";
    bool isVirtual = false;  // under /sys/devices/virtual/net
    uint32_t gateway = 0;    // default route's gateway (network byte order), 0 for none
};
// Interfaces in the order the system lists them; the loopback interface is left out.
std::vector<InterfaceFacts> NetworkInterfaces();

// Hands base's CreateFileA the device paths this layer answers ("\\.\PhysicalDriveN" and the
// CD-ROM interface paths of CdromInterfaces.h). Callers
// that open devices call it once; it may be called again.
void InstallDeviceFiles();

}  // namespace vort::device
