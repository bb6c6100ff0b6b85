// Device inventory reports and OS-update runs, as they travel to the server.
// Time stamps are RFC 3339 texts; lists that were never filled are written
// as null (an absent optional), empty ones as [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.hpp"

namespace quillowmar::inventory {

using base::json::Always;
using base::json::OmitEmpty;

template <class T>
using List = std::optional<std::vector<T>>;

struct OS {
  std::string Name, Version, Build, Architecture;
  std::string InstalledAt, LastBoot;
  std::string Domain;
  bool DomainJoined = false;
  static constexpr auto JsonFields() {
    return std::tuple{Always("name", &OS::Name),
                      Always("version", &OS::Version),
                      Always("build", &OS::Build),
                      Always("architecture", &OS::Architecture),
                      OmitEmpty("installed_at", &OS::InstalledAt),
                      OmitEmpty("last_boot", &OS::LastBoot),
                      Always("domain", &OS::Domain),
                      Always("domain_joined", &OS::DomainJoined)};
  }
};

struct Memory {
  int64_t Bytes = 0;
  int64_t MHz = 0;
  std::string Manufacturer;
  static constexpr auto JsonFields() {
    return std::tuple{Always("bytes", &Memory::Bytes), Always("mhz", &Memory::MHz),
                      Always("manufacturer", &Memory::Manufacturer)};
  }
};

struct GPU {
  std::string Name, Driver;
  int64_t Bytes = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Always("name", &GPU::Name), Always("driver", &GPU::Driver), Always("bytes", &GPU::Bytes)};
  }
};

struct Hardware {
  std::string Manufacturer, Model, Serial, Board, BIOS;
  std::string BIOSDate;
  std::string CPU;
  int64_t CPUCores = 0, CPUThreads = 0, CPUMHz = 0;
  int64_t MemoryBytes = 0;
  List<inventory::Memory> Memory;
  List<GPU> GPUs;
  static constexpr auto JsonFields() {
    return std::tuple{Always("manufacturer", &Hardware::Manufacturer),
                      Always("model", &Hardware::Model),
                      Always("serial", &Hardware::Serial),
                      Always("board", &Hardware::Board),
                      Always("bios", &Hardware::BIOS),
                      OmitEmpty("bios_date", &Hardware::BIOSDate),
                      Always("cpu", &Hardware::CPU),
                      Always("cpu_cores", &Hardware::CPUCores),
                      Always("cpu_threads", &Hardware::CPUThreads),
                      Always("cpu_mhz", &Hardware::CPUMHz),
                      Always("memory_bytes", &Hardware::MemoryBytes),
                      Always("memory", &Hardware::Memory),
                      Always("gpus", &Hardware::GPUs)};
  }
};

struct Disk {
  std::string Model;
  int64_t Bytes = 0;
  std::string Type, Bus;
  static constexpr auto JsonFields() {
    return std::tuple{Always("model", &Disk::Model), Always("bytes", &Disk::Bytes), Always("type", &Disk::Type),
                      Always("bus", &Disk::Bus)};
  }
};

struct Volume {
  std::string Drive, Label, FileSystem;
  int64_t Bytes = 0, FreeBytes = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Always("drive", &Volume::Drive), Always("label", &Volume::Label),
                      Always("file_system", &Volume::FileSystem), Always("bytes", &Volume::Bytes),
                      Always("free_bytes", &Volume::FreeBytes)};
  }
};

struct Adapter {
  std::string Name, MAC;
  List<std::string> IPs;
  std::string Gateway;
  bool DHCP = false;
  int64_t SpeedMbps = 0;  // link speed where the system knows it; left out when 0
  static constexpr auto JsonFields() {
    return std::tuple{Always("name", &Adapter::Name),       Always("mac", &Adapter::MAC),
                      Always("ips", &Adapter::IPs),         Always("gateway", &Adapter::Gateway),
                      Always("dhcp", &Adapter::DHCP),       OmitEmpty("speed_mbps", &Adapter::SpeedMbps)};
  }
};

struct Pending {
  std::string Title, KB, Severity, Category;
  int64_t Bytes = 0;
  bool Downloaded = false;
  static constexpr auto JsonFields() {
    return std::tuple{Always("title", &Pending::Title),       Always("kb", &Pending::KB),
                      Always("severity", &Pending::Severity), Always("category", &Pending::Category),
                      Always("bytes", &Pending::Bytes),       Always("downloaded", &Pending::Downloaded)};
  }
};

struct Hotfix {
  std::string ID, Description;
  std::string InstalledAt;
  static constexpr auto JsonFields() {
    return std::tuple{Always("id", &Hotfix::ID), Always("description", &Hotfix::Description),
                      OmitEmpty("installed_at", &Hotfix::InstalledAt)};
  }
};

struct Updates {
  bool Supported = false;
  std::string Error;
  std::string ServiceState;
  std::string LastSearch, LastInstall;
  bool RebootRequired = false;
  List<inventory::Pending> Pending;
  List<Hotfix> Hotfixes;
  static constexpr auto JsonFields() {
    return std::tuple{Always("supported", &Updates::Supported),
                      OmitEmpty("error", &Updates::Error),
                      Always("service_state", &Updates::ServiceState),
                      OmitEmpty("last_search", &Updates::LastSearch),
                      OmitEmpty("last_install", &Updates::LastInstall),
                      Always("reboot_required", &Updates::RebootRequired),
                      Always("pending", &Updates::Pending),
                      Always("hotfixes", &Updates::Hotfixes)};
  }
};

struct Software {
  std::string Name, Version, Publisher;
  std::string InstalledAt;
  static constexpr auto JsonFields() {
    return std::tuple{Always("name", &Software::Name), Always("version", &Software::Version),
                      Always("publisher", &Software::Publisher), OmitEmpty("installed_at", &Software::InstalledAt)};
  }
};

struct Inventory {
  std::string CollectedAt;
  inventory::OS OS;
  inventory::Hardware Hardware;
  List<Disk> Disks;
  List<Volume> Volumes;
  List<Adapter> Adapters;
  inventory::Updates Updates;
  List<inventory::Software> Software;
  static constexpr auto JsonFields() {
    return std::tuple{Always("collected_at", &Inventory::CollectedAt), Always("os", &Inventory::OS),
                      Always("hardware", &Inventory::Hardware),        Always("disks", &Inventory::Disks),
                      Always("volumes", &Inventory::Volumes),          Always("adapters", &Inventory::Adapters),
                      Always("updates", &Inventory::Updates),          Always("software", &Inventory::Software)};
  }
};

// UpdateRun is the state of one OS-update action.
struct UpdateRun {
  std::string Action;  // "search" or "install"
  std::string State;   // "searching", "downloading", "installing" while active; then a final state
  std::string Message;
  std::string Technician;
  int64_t StartedAt = 0;   // Unix seconds
  int64_t FinishedAt = 0;  // Unix seconds
  int64_t Found = 0, Installed = 0, Failed = 0;
  bool RebootRequired = false;
  std::vector<std::string> Titles;
  static constexpr auto JsonFields() {
    return std::tuple{Always("action", &UpdateRun::Action),
                      Always("state", &UpdateRun::State),
                      OmitEmpty("message", &UpdateRun::Message),
                      OmitEmpty("technician", &UpdateRun::Technician),
                      OmitEmpty("started_at", &UpdateRun::StartedAt),
                      OmitEmpty("finished_at", &UpdateRun::FinishedAt),
                      Always("found", &UpdateRun::Found),
                      Always("installed", &UpdateRun::Installed),
                      Always("failed", &UpdateRun::Failed),
                      Always("reboot_required", &UpdateRun::RebootRequired),
                      OmitEmpty("titles", &UpdateRun::Titles)};
  }
};

// Active is true for the states of an action under way.
bool Active(const std::string& state);

// NewRun is the first state of an action started by technician at now.
UpdateRun NewRun(const std::string& action, const std::string& technician, int64_t nowUnix);

}  // namespace quillowmar::inventory
