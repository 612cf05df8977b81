#include "core/packages/ConfigHelper.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <limits>
#include <optional>

#include "core/shell/LanguageConvertor.h"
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
// The attributes that set a first-generation loader's unlock patterns, on a Device (that
// product) or on root (every product of the family): five bytes in hexadecimal, with or
// without blanks between them ("4B 58 55 50 47" or "4B58555047").
constexpr const char* kUnlockWholeFileAttribute = "UnlockWholeFile";
constexpr const char* kUnlockOtherAttribute = "UnlockOther";

bool ParsePattern(const char* text, std::array<uint8_t, firstgen::kUnlockPatternSize>& out) {
    std::array<uint8_t, firstgen::kUnlockPatternSize> bytes{};
    size_t digits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t') {
            if (digits % 2) return false;  // a blank inside a byte
            continue;
        }
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0 || digits >= 2 * bytes.size()) return false;
        bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] << 4 | v);
        ++digits;
    }
    if (digits != 2 * bytes.size()) return false;
    out = bytes;
    return true;
}

// Applies the unlock attributes of `element` (named `where`) over `info`'s patterns: `source`
// becomes `where` when one is taken; a value that is not five hexadecimal bytes is not taken,
// and `notes` says so.
void ApplyUnlock(const tinyxml2::XMLElement* element, const char* where, DevTypeInfo& info,
                 std::string& source, std::string& notes) {
    if (!element) return;
    struct Attr {
        const char* name;
        std::array<uint8_t, firstgen::kUnlockPatternSize>* target;
    } attrs[] = {{kUnlockWholeFileAttribute, &info.Unlock.wholeFile},
                 {kUnlockOtherAttribute, &info.Unlock.other}};
    for (const Attr& a : attrs) {
        const char* text = element->Attribute(a.name);
        if (!text) continue;
        if (ParsePattern(text, *a.target))
            source = where;
        else
            notes += std::string("; ") + where + " " + a.name + " is not five hexadecimal bytes";
    }
}

const char* ChildText(const tinyxml2::XMLElement* parent, const char* name) {
    const tinyxml2::XMLElement* child = parent->FirstChildElement(name);
    return child ? child->GetText() : nullptr;
}

// Far above any real catalogue; a larger file is refused rather than read into memory whole.
constexpr size_t kMaxCatalogueBytes = 16u << 20;

// Whether a catalogue that is not UTF-8 is in the Chinese code page: as its XML declaration
// says when it names an encoding, else as the user's language has it.
bool LegacyCatalogueIsChinese(std::string_view xml) {
    const std::string_view head = xml.substr(0, std::min<size_t>(xml.size(), 256));
    const size_t close = head.find("?>");
    if (head.substr(0, 5) == "<?xml" && close != std::string_view::npos) {
        std::string declaration(head.substr(0, close));
        for (char& c : declaration)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = declaration.find("encoding");
        if (at != std::string::npos) {
            const std::string_view rest = std::string_view(declaration).substr(at);
            for (const char* chinese : {"gb2312", "gbk", "gb18030", "cp936"})
                if (rest.find(chinese) != std::string_view::npos) return true;
            return false;
        }
    }
    return CLanguageConvertor::IsChinesePrcLocale(CLanguageConvertor::SystemLocaleName());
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
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::string bytes;
    // A missing file, or one far larger than any catalogue, is not read.
    const bool readable = size >= 0 && static_cast<uint64_t>(size) <= kMaxCatalogueBytes;
    if (readable) {
        bytes.resize(static_cast<size_t>(size));
        in.seekg(0);
        in.read(bytes.data(), size);
        bytes.resize(static_cast<size_t>(in.gcount()));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!document_) document_ = std::make_unique<tinyxml2::XMLDocument>();
    if (!readable) {
        document_->Clear();  // as a failed load of the reader leaves it
        return false;
    }
    return ParseLocked(bytes);
}

bool CConfigHelper::LoadConfigFromMemory(std::string_view xml) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!document_) document_ = std::make_unique<tinyxml2::XMLDocument>();
    return ParseLocked(xml);
}

bool CConfigHelper::ParseLocked(std::string_view xml) {
    // A catalogue saved in the system's legacy code page is read as the system would: in the
    // code page its declaration names, else in the one of the user's language.
    std::optional<std::string> converted;
    if (!CLanguageConvertor::IsUtf8(xml)) {
        // Bytes the Chinese code page cannot hold were not written in it; Windows-1252 reads
        // any byte.
        if (LegacyCatalogueIsChinese(xml)) converted = CLanguageConvertor::LegacyToUtf8(xml, true);
        if (!converted) converted = CLanguageConvertor::LegacyToUtf8(xml, false);
        xml = *converted;
    }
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
        info.USBType = static_cast<ProtocolKind>(ParseCatalogueInteger(usbType));
        std::string source = info.UnlockSource, notes;
        ApplyUnlock(root, "root", info, source, notes);
        ApplyUnlock(device, "Device", info, source, notes);
        info.UnlockSource = source + notes;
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
