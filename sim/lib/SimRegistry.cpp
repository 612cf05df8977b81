#include "SimRegistry.h"

#include <cstdlib>

#include "FirstGenDevice.h"

namespace kestrix::sim {

bool IntParam(const SimParams& params, const std::string& key, int fallback, int& out, std::string* error) {
    auto it = params.find(key);
    if (it == params.end()) {
        out = fallback;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || v < 0 || v > 10000000) {
        if (error) *error = key + " must be a whole number";
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

namespace {

std::string Param(const SimParams& params, const std::string& key, const std::string& fallback) {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

std::map<std::string, SimFamily> MakeFamilies() {
    std::map<std::string, SimFamily> families;
    families["firstgen"] = {
        "first-generation loader; name=<model> (RK110), erase-ms=<n> (0)",
        [](const SimParams& p, const Faults& f, std::string* error) -> std::shared_ptr<SimDevice> {
            FirstGenDevice::Options options;
            options.name = Param(p, "name", "RK110");
            if (!IntParam(p, "erase-ms", 0, options.eraseMs, error)) return nullptr;
            return std::make_shared<FirstGenDevice>(options, f);
        }};
    return families;
}

}  // namespace

const std::map<std::string, SimFamily>& SimFamilies() {
    static const std::map<std::string, SimFamily> families = MakeFamilies();
    return families;
}

}  // namespace kestrix::sim
