#pragma once

// A PostgreSQL server of the test's own: Debian's binaries, a cluster made by initdb in a
// private temporary folder, reached on a socket in that folder only (no TCP port, so that
// programs of other users and parallel tests never meet it). It runs as the user running the
// test, or, when that is root (initdb refuses root), as the unprivileged account "nobody".
// A watcher process stops it when the test program ends, however it ends.

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrix::test {

class PgServer {
  public:
    static constexpr const char* kPassword = "Line-Secret-42";

    ~PgServer() { Stop(); }

    // Makes the cluster and starts the server; false with the reason to skip by.
    bool Start(std::string* why) {
        namespace fs = std::filesystem;
        for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec_)) {
            const fs::path bin = entry.path() / "bin";
            if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") &&
                (bin_.empty() || bin.string() > bin_)) {
                bin_ = bin.string();
            }
        }
        if (bin_.empty()) {
            *why = "PostgreSQL's server is not installed (no /usr/lib/postgresql/*/bin/initdb)";
            return false;
        }
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            const char* runuser = fs::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser"
                                  : fs::exists("/sbin/runuser")   ? "/sbin/runuser"
                                                                  : nullptr;
            if (!nobody || !runuser) {
                *why =
                    "running as root without runuser or the account nobody to run "
                    "PostgreSQL's server as";
                return false;
            }
            runAs_ = std::string(runuser) + " -u nobody -- ";
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
        }
        // Under /tmp itself: the server's account must reach the folder, whatever TMPDIR is.
        std::string pattern = "/tmp/kestrix-pg.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            *why = "no temporary folder for the server";
            return false;
        }
        dir_ = pattern;
        if (!runAs_.empty() && chown(dir_.c_str(), uid_, gid_) != 0) {
            *why = "the server's folder cannot be handed to nobody";
            return false;
        }
        if (!Run(bin_ + "/initdb -D " + dir_ +
                 "/data -U kestrix -A trust -E UTF8 --locale=C "
                 "--no-sync > " +
                 dir_ + "/initdb.log 2>&1")) {
            *why = "initdb failed: " + Log("initdb.log");
            return false;
        }
        {
            std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
            conf << "listen_addresses = ''\nunix_socket_directories = '" << dir_
                 << "'\nport = 5432\nfsync = off\nmax_connections = 40\n";
        }
        if (!Resume()) {
            *why = "the server did not start: " + Log("server.log");
            return false;
        }
        return true;
    }

    // Starts the server again after Stop; true once it accepts connections.
    bool Resume() {
        if (!Run(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                 "/server.log -w -t 60 start > /dev/null 2>&1")) {
            return false;
        }
        // The watcher waits for its input to end (this program's end, or Stop) and then stops
        // the server.
        watcher_ = popen(("exec " + runAs_ + "sh -c 'read ignored; exec " + bin_ + "/pg_ctl -D " +
                          dir_ + "/data -m fast -w stop > /dev/null 2>&1'")
                             .c_str(),
                         "we");
        return watcher_ != nullptr;
    }

    // Stops the server and waits until it has.
    void Stop() {
        if (watcher_) pclose(watcher_);
        watcher_ = nullptr;
    }

    // Stops the server for good and removes its folder.
    void Remove() {
        Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec_);
        dir_.clear();
    }

    // An address of database `db` with a password (the cluster trusts its socket, so the
    // password is only there to be kept secret).
    std::string Url(const std::string& db) const {
        return "postgresql://kestrix:" + std::string(kPassword) + "@/" + db + "?host=" + dir_ +
               "&port=5432";
    }

    // Runs SQL with psql on database `db`; its output, one row a line.
    std::string Sql(const std::string& db, const std::string& sql) const {
        const std::string command = bin_ + "/psql -X -q -t -A -h " + dir_ +
                                    " -p 5432 -U kestrix -d " + db + " -c \"" + sql + "\" 2>&1";
        std::string out;
        if (std::FILE* p = popen(command.c_str(), "re")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    const std::string& dir() const { return dir_; }

  private:
    bool Run(const std::string& command) const {
        // The server's account may not reach the test's working folder: it works in its own.
        return std::system((runAs_ + "sh -c 'cd " + dir_ + " && " + command + "'").c_str()) == 0;
    }

    std::string Log(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string bin_;
    std::string runAs_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string dir_;
    std::FILE* watcher_ = nullptr;
    std::error_code ec_;
};

}  // namespace kestrix::test
