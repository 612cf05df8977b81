// Linked into every test program: what a run remembers (handheld families), reads (settings)
// or records goes to a folder of the program's own, never to the user's home (nor, on
// Windows, to the user's profile or the machine's program data).
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateHome {
  public:
    PrivateHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrix-test-home.XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        folder_ = pattern;
        for (const auto& [variable, sub] :
             {std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CONFIG_HOME", "config"},
              std::pair{"XDG_DATA_HOME", "data"}, std::pair{"APPDATA", "config"},
              std::pair{"LOCALAPPDATA", "local"}, std::pair{"ProgramData", "machine"}})
            setenv(variable, (folder_ / sub).string().c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

  private:
    std::filesystem::path folder_;
};

const PrivateHome privateHome;

}  // namespace
