#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/packages/DevTypeInfo.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace kestrix {

class CTraceLog;

// The device catalogue "device.xml": which device types exist, under which names they show
// and report themselves, and which protocol family talks to them.
//
//   CConfigHelper& catalogue = CConfigHelper::GetInstance();
//   if (!catalogue.LoadConfig(catalogue.GetConfigPath())) { ... }
//   std::string version = catalogue.GetCatalogVersion();
//   DevTypeInfo picked = catalogue.GetDevTypeInfo(8);            // by DevType
//   DevTypeInfo found = catalogue.GetDevTypeInfo("PQ310");       // by DevName, case-sensitive
//
// The indexes are filled by the first lookup (or ReadDeviceList) that finds them empty, so the
// first successful reading fixes the catalogue for the rest of the run. The port watch's thread
// looks devices up while the user interface does, so every call takes the object's lock (the
// first lookup fills the indexes); records are handed out as copies.
class CConfigHelper {
  public:
    using DeviceMap = std::map<int32_t, DevTypeInfo>;

    static constexpr const char* kConfigFileName = "device.xml";
    static constexpr const char* kDefaultVersion = "V0.01";

    // The one process-wide catalogue, created on the first call.
    static CConfigHelper& GetInstance();

    // A separate catalogue (tests, tools); lookups by name that fail write their trace record
    // to `trace`, or to the process-wide log when none is given.
    explicit CConfigHelper(CTraceLog* trace = nullptr);
    ~CConfigHelper();
    CConfigHelper(const CConfigHelper&) = delete;
    CConfigHelper& operator=(const CConfigHelper&) = delete;

    // The folder of the program's data with its trailing "/" (ProgramDataFolder: beside the
    // program, or an installed program's share/kestrix/); computed once.
    const std::string& GetModuleFolder();
    // GetModuleFolder() + "device.xml"; computed once.
    const std::string& GetConfigPath();

    // Parses the file at `path`; a later call reloads. True when it was read and parsed.
    bool LoadConfig(const std::string& path);
    // The same from memory.
    bool LoadConfigFromMemory(std::string_view xml);

    // True when root/TestMode holds exactly "1".
    bool IsTestMode() const;
    // root/InnerVersion in test mode, root/Version otherwise; "V0.01" when missing.
    std::string GetCatalogVersion() const;

    // Fills both indexes from the document and copies the index by number into `out`: 0 when
    // `out` holds a record afterwards, -1 otherwise. Reading stops with -1 at the first Device
    // that lacks one of its five fields; the records before it stay.
    int ReadDeviceList(DeviceMap& out);

    // The record filed under the number, or the default record.
    DevTypeInfo GetDevTypeInfo(int32_t devType);
    // The record filed under the name (case-sensitive), or the default record and the trace
    // record "CConfigHelper::GetDevTypeInfo Get [%s] Empty!".
    DevTypeInfo GetDevTypeInfo(const std::string& devName);
    DevTypeInfo GetDevTypeInfo(const char* devName) { return GetDevTypeInfo(std::string(devName)); }

    // Files a record from outside (the generic panel, under its port's DevId) in the index by
    // name, replacing any record of that name.
    void AddDevTypeInfo(const std::string& devName, const DevTypeInfo& info);

  private:
    // Under mutex_.
    const char* RootText(const char* element) const;
    bool IsTestModeLocked() const;
    int ReadDeviceListLocked(DeviceMap& out);
    bool ParseLocked(std::string_view xml);

    mutable std::mutex mutex_;  // the document and both indexes
    std::once_flag moduleFolderOnce_;
    std::once_flag configPathOnce_;
    CTraceLog* trace_;
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    DeviceMap byType_;
    std::map<std::string, DevTypeInfo> byName_;
    std::string configPath_;
    std::string moduleFolder_;
};

// The catalogue's number rule: leading white space and a sign accepted, reading stops at the
// first non-digit, no digits give 0 ("12abc" is 12, "x" is 0). Values beyond 32 bits saturate.
int32_t ParseCatalogueInteger(const char* text);

}  // namespace kestrix
