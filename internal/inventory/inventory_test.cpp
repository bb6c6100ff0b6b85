#include "internal/inventory/inventory.hpp"

#include <gtest/gtest.h>

namespace quillowmar::inventory {
namespace {

TEST(Inventory, ListsNeverFilledAreNullEmptyOnesAreEmpty) {
  Inventory inv;
  inv.CollectedAt = "2026-12-21T10:00:00Z";
  inv.Disks = std::vector<Disk>{};
  inv.Software = std::vector<Software>{{"Büro", "1.2", "Q", ""}};
  EXPECT_EQ(base::json::Encode(inv),
            R"({"collected_at":"2026-12-21T10:00:00Z",)"
            R"("os":{"name":"","version":"","build":"","architecture":"","domain":"","domain_joined":false},)"
            R"("hardware":{"manufacturer":"","model":"","serial":"","board":"","bios":"","cpu":"","cpu_cores":0,)"
            R"("cpu_threads":0,"cpu_mhz":0,"memory_bytes":0,"memory":null,"gpus":null},)"
            R"("disks":[],"volumes":null,"adapters":null,)"
            R"("updates":{"supported":false,"service_state":"","reboot_required":false,"pending":null,"hotfixes":null},)"
            R"("software":[{"name":"Büro","version":"1.2","publisher":"Q"}]})");
}

TEST(Inventory, UpdateRunOmitsEmptyMembersAndStartsSearching) {
  UpdateRun r = NewRun("install", "Tom", 1766311200);
  EXPECT_EQ(base::json::Encode(r),
            R"({"action":"install","state":"searching","message":"Suche nach Updates …","technician":"Tom",)"
            R"("started_at":1766311200,"found":0,"installed":0,"failed":0,"reboot_required":false})");
  for (const char* s : {"searching", "downloading", "installing"}) EXPECT_TRUE(Active(s)) << s;
  for (const char* s : {"", "done", "failed", "Searching"}) EXPECT_FALSE(Active(s)) << s;
}

}  // namespace
}  // namespace quillowmar::inventory
