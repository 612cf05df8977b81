#include "core/packages/ConfigHelper.h"

#include <tinyxml2.h>

#include <cctype>
#include <limits>

#include "core/shell/ModulePath.h"
#include "core/shell/TraceLog.h"

namespace kestrix {

namespace {

// Element names of "device.xml" (case-sensitive).
constexpr const char* kRootElement = "root";
constexpr const char* kTestModeElement = "TestMode";
constexpr const char* kVersionElement = "Version";
constexpr const char* kInnerVersionElement = "InnerVersion";
constexpr const char* kDeviceElement = "Device";
constexpr const char* kDevTypeElement = "DevType";
constexpr const char* kShowNameElement = "ShowName";
constexpr const char* kDevNameElement = "DevName";
constexpr const char* kUpdateFileHeaderElement = "UpdateFileHeader";
constexpr const char* kUsbTypeElement = "USBType";
constexpr std::string_view kTestModeOn = "1";

constexpr const char* kLookupByNameFailed = "CConfigHelper::GetDevTypeInfo Get [%s] Empty!";

// The text of the first child element of that name; null when the element is missing or its
// first node is not text.
const char* ChildText(const tinyxml2::XMLElement* parent, const char* name) {
    const tinyxml2::XMLElement* child = parent->FirstChildElement(name);
    return child ? child->GetText() : nullptr;
}

}  // namespace

int32_t ParseCatalogueInteger(const char* text) {
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

CConfigHelper& CConfigHelper::GetInstance() {
    static CConfigHelper* instance = new CConfigHelper();  // lives until the process ends
    return *instance;
}

CConfigHelper::CConfigHelper(CTraceLog* trace) : trace_(trace) {}

CConfigHelper::~CConfigHelper() = default;

const std::string& CConfigHelper::GetModuleFolder() {
    // Set once and never changed afterwards, so the reference stays good for every thread.
    std::call_once(moduleFolderOnce_, [this] { moduleFolder_ = ProgramDataFolder(); });
    return moduleFolder_;
}

const std::string& CConfigHelper::GetConfigPath() {
    std::call_once(configPathOnce_, [this] { configPath_ = GetModuleFolder() + kConfigFileName; });
    return configPath_;
}

bool CConfigHelper::LoadConfig(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!document_) document_ = std::make_unique<tinyxml2::XMLDocument>();
    return document_->LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS;
}

bool CConfigHelper::LoadConfigFromMemory(std::string_view xml) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!document_) document_ = std::make_unique<tinyxml2::XMLDocument>();
    return document_->Parse(xml.data(), xml.size()) == tinyxml2::XML_SUCCESS;
}

const char* CConfigHelper::RootText(const char* element) const {
    if (!document_) return nullptr;
    const tinyxml2::XMLElement* root = document_->FirstChildElement(kRootElement);
    return root ? ChildText(root, element) : nullptr;
}

bool CConfigHelper::IsTestModeLocked() const {
    const char* text = RootText(kTestModeElement);
    return text && kTestModeOn == text;
}

bool CConfigHelper::IsTestMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsTestModeLocked();
}

std::string CConfigHelper::GetCatalogVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* text = RootText(IsTestModeLocked() ? kInnerVersionElement : kVersionElement);
    return text ? text : kDefaultVersion;
}

int CConfigHelper::ReadDeviceList(DeviceMap& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadDeviceListLocked(out);
}

int CConfigHelper::ReadDeviceListLocked(DeviceMap& out) {
    out.clear();
    if (!byType_.empty()) out = byType_;
    if (!document_) return -1;
    const tinyxml2::XMLElement* root = document_->FirstChildElement(kRootElement);
    const tinyxml2::XMLElement* device = root ? root->FirstChildElement(kDeviceElement) : nullptr;
    for (; device; device = device->NextSiblingElement(kDeviceElement)) {
        const char* devType = ChildText(device, kDevTypeElement);
        const char* showName = ChildText(device, kShowNameElement);
        const char* devName = ChildText(device, kDevNameElement);
        const char* header = ChildText(device, kUpdateFileHeaderElement);
        const char* usbType = ChildText(device, kUsbTypeElement);
        if (!devType || !showName || !devName || !header || !usbType) return -1;
        DevTypeInfo info;
        info.DevType = ParseCatalogueInteger(devType);
        info.ShowName = showName;
        info.DevName = devName;
        info.UpdateFileHeader = header;
        info.USBType = ParseCatalogueInteger(usbType);
        byType_[info.DevType] = info;
        byName_[info.DevName] = info;
    }
    out = byType_;
    return out.empty() ? -1 : 0;
}

DevTypeInfo CConfigHelper::GetDevTypeInfo(int32_t devType) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (byType_.empty()) {
        DeviceMap scratch;
        ReadDeviceListLocked(scratch);
    }
    const auto it = byType_.find(devType);
    return it == byType_.end() ? DevTypeInfo{} : it->second;
}

DevTypeInfo CConfigHelper::GetDevTypeInfo(const std::string& devName) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every catalogue record is filed under both keys, so an empty index by number means
        // the catalogue has not been read yet, even when records from outside fill the index
        // by name.
        if (byName_.empty() || byType_.empty()) {
            DeviceMap scratch;
            ReadDeviceListLocked(scratch);
        }
        const auto it = byName_.find(devName);
        if (it != byName_.end()) return it->second;
    }
    // Written outside the lock: the trace log has its own, and a slow disk must not hold up
    // the other readers of the catalogue.
    (trace_ ? *trace_ : CTraceLog::GetInstance()).Info(kLookupByNameFailed, devName.c_str());
    return {};
}

void CConfigHelper::AddDevTypeInfo(const std::string& devName, const DevTypeInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    byName_[devName] = info;
}

}  // namespace kestrix
