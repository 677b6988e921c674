// What only the storages behind ssh do: their argument vectors, by stand-in programs, and faults of
// a real server. The rest is in tests/contract.
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "vel/str.h"
#include "vel/vel_env.h"

#include "backup_common/backup2_misc.h"
#include "backup_common/backup2_storage.h"

#include "tests/backup_common/fixtures.h"
#include "tests/support/evil_server.h"
#include "tests/support/server.h"

namespace backup2 {
namespace {

constexpr char kNode[] = "type=node;ip=::1;key_path=/k;path=/b c";
constexpr char kSftp[] = "type=sftp;url=[::1];port=2022;key=k;path=/b c";
constexpr char kPassword[] = ";arch_password=c2VjcmV0";
constexpr char kArchive[] = "u/d/F.u.tgz.aes";

class SshStorage : public testing::Test {
protected:
    /// The arguments of the programs that the operation starts, the key file named KEY, and what
    /// stands for their input; a temporary named TMP.
    template <class Operation>
    std::string Seen(const std::string& token, const Operation& operation) {
        for (const char* program : {"ssh", "scp"}) {
            programs_.Add(program, "for a in " + std::string(program) +
                                       " \"$@\" $(readlink /proc/self/fd/0); do printf '%s|' \"$a\""
                                       "; done >> seen; echo >> seen");
        }
        WriteFile("seen", "");
        WriteFile("in", "bytes");
        operation(*GetStorage(BackupToken(token)));
        std::string seen = ReadFile("seen");
        for (const auto& [what, name] :
             {std::pair("/tmp/\\.[^|]*", "/KEY"), std::pair("/\\.[^|/]*", "/TMP"),
              std::pair("pipe:[^|]*", "pipe")}) {
            seen = std::regex_replace(seen, std::regex(what), name);
        }
        return str::Replace(seen, work_.Path(), "W");
    }

    FdCheck descriptors_;
    ChildCheck children_;
    const WorkDir work_;
    FakePrograms programs_;
    LogCapture log_;
};

const std::string kOptions = "-q|-o|StrictHostKeyChecking=no|-i|";

TEST_F(SshStorage, NodeIsReadAndTidied) {
    const std::string ssh = "ssh|" + kOptions + "/k|-p|22|::1|", end = "|/dev/null|\n";
    const auto seen = [this](auto operation) { return Seen(kNode, operation); };
    EXPECT_EQ(seen([](Storage& s) { s.Get("a'b", "out"); }),
              "scp|" + kOptions + "/k|-P|22|[::1]:/b c/a'b|W/TMP" + end);
    EXPECT_EQ(seen([](Storage& s) { s.Delete("a'b"); }), ssh + "rm -f '/b c/a'\\''b'" + end);
    EXPECT_EQ(seen([](Storage& s) { s.RmDir("u/d"); }),
              ssh + "rm -rf '/b c/u/d'" + end + ssh + "rmdir '/b c/u'" + end);
    EXPECT_EQ(seen([](Storage& s) { s.RmDir("u"); }),
              ssh + "rm -rf '/b c/u'" + end + ssh + "rmdir '/b c'" + end);
    EXPECT_EQ(seen([](Storage& s) { s.Clear(); }), ssh + "rm -rf '/b c'" + end);
    EXPECT_EQ(seen([](Storage& s) {
                  s.MkDir("u");
                  EXPECT_EQ(Failure([&] { s.Put("f", "in"); }),
                            "Put: Bad code. Failed to use node storage type for upload");
                  std::istringstream in;
                  EXPECT_EQ(Failure([&] { s.PutArch("f", in); }),
                            "PutArch: Bad code. Failed to use node storage type for upload");
              }),
              "");
    EXPECT_EQ(Seen("type=node;ip=h;path=/",
                   [](Storage& s) {
                       s.Clear();
                       s.RmDir("");
                   }),
              "");
}

TEST_F(SshStorage, SftpStoresToo) {
    const std::string ssh = "ssh|" + kOptions + "W/KEY|-p|2022|::1|", end = "|/dev/null|\n";
    const auto seen = [this](auto operation) { return Seen(kSftp, operation); };
    EXPECT_EQ(seen([](Storage& s) { EXPECT_TRUE(s.Put("f", "in")); }),
              "scp|" + kOptions + "W/KEY|-P|2022|W/in|[::1]:/b c/f" + end);
    EXPECT_EQ(seen([](Storage& s) {
                  s.MkDir("u/d");
                  s.MkDir("u/d");
              }),
              ssh + "mkdir -p '/b c/u/d'" + end);
    EXPECT_EQ(seen([](Storage& s) { s.Clear(); }), "");
    EXPECT_TRUE(log_.Has(4, "Clear is not implemented for this storage"));
    EXPECT_EQ(
        Seen(std::string(kSftp) + kPassword,
             [](Storage& s) {
                 EXPECT_TRUE(s.Put(kArchive, "in"));
                 EXPECT_EQ(Failure([&] { s.Put(kArchive, "missing"); }), "sys open");
                 EXPECT_EQ(Failure([&] { s.Get(kArchive, "out"); }), "Fail to decode");
             }),
        ssh + "cat > '/b c/u/d/F.u.tgz.aes'|pipe|\n" + ssh + "cat '/b c/u/d/F.u.tgz.aes'" + end);
}

TEST_F(SshStorage, HostThatWouldBeAnOptionIsRefused) {
    for (const char* host : {"", "-oProxyCommand=x"}) {
        EXPECT_EQ(Failure([&] { GetStorage(BackupToken("type=node;ip=" + std::string(host))); }),
                  "storage bad_host");
    }
    for (const char* host : {"", "[]", "-v", "[-oProxyCommand=x]", "-[x]"}) {
        EXPECT_EQ(Failure([&] { GetStorage(BackupToken("type=sftp;url=" + std::string(host))); }),
                  "storage bad_host")
            << host;
    }
    EXPECT_TRUE(!fs::exists("tmp") || fs::is_empty("tmp"));
}

TEST_F(SshStorage, KeyLiesInAFileOfRootOnlyAsSshWantsIt) {
    programs_.Add("ssh", "stat -c %a:%u \"$5\" > mode; cat \"$5\" > key");
    const std::string ssh_format = "-----BEGIN OPENSSH PRIVATE KEY-----\nAA\n-----END",
                      pem = "PEM\nAA";
    for (const unsigned system : {0x20201u, 0x20101u}) {
        vel_env::SetOsForTests(system, "12");
        for (const auto& [key, want] :
             std::map<std::string, std::string>{{ssh_format, ssh_format + "\n"},
                                                {ssh_format + "\r\n", ssh_format + "\n"},
                                                {pem, UnescapeKey(EscapeKey(pem))}}) {
            GetStorage(BackupToken("type=sftp;url=h;key=" + EscapeKey(key)))->Delete("x");
            EXPECT_EQ(ReadFile("key"), want) << system;
            EXPECT_EQ(ReadFile("mode"), "400:0\n");
        }
    }
    vel_env::SetOsForTests(0, "");
    EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(SshStorage, KeysThatKilledProgramsLeftAreRemovedAndNothingElse) {
    const auto storage = [] { return GetStorage(BackupToken("type=sftp;url=h;key=K")); };
    if (const pid_t child = ::fork(); child == 0) {
        const auto never_closed = storage();
        ::_exit(0);
    } else {
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    }
    const fs::path dead = fs::directory_iterator("tmp")->path();
    const auto alive = storage();
    for (const char* other : {"tmp/.tmp.other", "tmp/key"}) {
        MakeFile(other, "K");
        fs::permissions(other, fs::perms(std::string(other) == "tmp/key" ? 0400 : 0600));
    }
    storage();
    EXPECT_FALSE(fs::exists(dead));
    const auto left = std::distance(fs::directory_iterator("tmp"), fs::directory_iterator());
    EXPECT_EQ(left, 3) << "one alive, two that are no keys";
    for (const char* other : {"tmp/.tmp.other", "tmp/key"}) fs::remove(other);
}

// ---- A real server that fails -------------------------------------------------------------------

class SshFaults : public testing::Test {
protected:
    static Server& Sshd() {
        static Server server("sshd");
        return server;
    }
    std::string Token(const std::string& more = "") const {
        return "type=sftp;url=127.0.0.1;port=" + Sshd()["port"] + ";path=" + base_ +
               ";key=" + EscapeKey(ReadFile(Sshd()[key_])) + more;
    }
    std::shared_ptr<Storage> Plain() const { return GetStorage(BackupToken(Token())); }
    std::shared_ptr<Storage> Encrypted() const { return GetStorage(BackupToken(Token(kPassword))); }
    /// What the four transfers say.
    std::string Failures() const {
        WriteFile("out", "old");
        std::string all;
        for (const auto& storage : {Plain(), Encrypted()}) {
            all += Failure([&] { storage->Put(kArchive, "in"); }) + ", ";
            all += Failure([&] { storage->Get(kArchive, "out"); }) + "; ";
        }
        EXPECT_EQ(ReadFile("out"), "old");
        return all;
    }
    /// A program on the server, as long as the test runs.
    void Misbehave(const std::string& program, const std::string& script) {
        const std::string path = Sshd()["remote_bin"] + "/" + program;
        MakeFile(path, "#!/bin/sh\n" + script + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    void TearDown() override {
        for (const auto& entry : fs::directory_iterator(Sshd()["remote_bin"])) {
            fs::remove(entry);
        }
        EXPECT_TRUE(fs::is_empty("tmp"));
    }

    FdCheck descriptors_;
    ChildCheck children_;
    const WorkDir work_;
    const EnvGuard path_{"PATH", Sshd()["bin"] + ":" + ::getenv("PATH")};
    std::string base_ = Sshd()["root"] + "/base", key_ = "key_pem";
};

constexpr char kAllFail[] = "scp failed, scp failed; Fail to encode, Fail to decode; ";

TEST_F(SshFaults, EveryTransferReportsThem) {
    WriteFile("in", RandomBytes(4 << 20, 1));
    Plain()->MkDir("u/d");
    ASSERT_TRUE(Encrypted()->Put(kArchive, "in"));

    Misbehave("cat", "head -c 100000 \"$@\"; kill -9 $SESSION");
    const std::string part = "dd bs=1 count=100000 2>&-";
    Misbehave("sftp-server",
              part + " | /usr/lib/openssh/sftp-server | { " + part + "; kill -9 $SESSION; }");
    EXPECT_EQ(Failures(), kAllFail) << "connection cut half-way";
    TearDown();

    {
        const EnvGuard impatient("BACKUP2_STALL_SECONDS", "1");
        Misbehave("cat", "while kill -0 $SESSION 2>&-; do printf x; sleep 0.2; done");
        Misbehave("sftp-server", "exec cat >/dev/null");
        EXPECT_EQ(Failures(), kAllFail) << "a server that takes nothing and hardly gives a byte";
    }
    TearDown();

    base_ = "/proc/read-only";
    EXPECT_EQ(Failures(), kAllFail) << "nothing can be created there";
    base_ = Sshd()["root"] + "/base";
    key_ = "log";
    EXPECT_EQ(Failures(), kAllFail) << "no key";
    std::list<std::string> names;
    Plain()->List(names, "");
    Plain()->RmDir("u/d");
    EXPECT_TRUE(names.empty());
    key_ = "key";
    Plain()->List(names, "u/d");
    EXPECT_EQ(names, std::list<std::string>{"F.u.tgz.aes"}) << "the next run works";
}

TEST_F(SshFaults, NothingHangsOnAServerThatDoesNotGoOn) {
    const EnvGuard impatient("BACKUP2_STALL_SECONDS", "1");
    Misbehave("ls", "while kill -0 $SESSION 2>&-; do sleep 0.2; done");
    auto listing = std::async(std::launch::async, [this] {  // a silent command may take longer
        std::list<std::string> names;
        return Failure([&] { Plain()->List(names, ""); });
    });
    const EvilServer mute({{"", EvilAnswer::Mute}});
    WriteFile("in", "bytes");
    const std::string port = ";port=" + str::Replace(mute.Url(), "http://127.0.0.1:", "");
    const std::string node = "type=node;ip=127.0.0.1;key_path=" + Sshd()["key"] + port;
    for (const std::string& token : {Token(port), node}) {
        const auto plain = GetStorage(BackupToken(token));
        EXPECT_EQ(Failure([&] { plain->Reach(); }), "storage unreachable");
        EXPECT_EQ(Failure([&] { plain->Get(kArchive, "out"); }), "scp failed");
        const auto encrypted = GetStorage(BackupToken(token + kPassword));
        EXPECT_EQ(Failure([&] { encrypted->Get(kArchive, "out"); }), "Fail to decode");
        if (token == node) continue;
        EXPECT_EQ(Failure([&] { plain->Put(kArchive, "in"); }), "scp failed");
        EXPECT_EQ(Failure([&] { encrypted->Put(kArchive, "in"); }), "Fail to encode");
    }
    EXPECT_EQ(listing.get(), "storage listing_too_slow");
}

TEST_F(SshFaults, BabbleFromTheServerStopsNothing) {
    WriteFile("in", "bytes");
    Plain()->MkDir("u/d");
    ASSERT_TRUE(Encrypted()->Put(kArchive, "in"));
    Misbehave("cat", "seq 1000000 >&2; exec /bin/cat \"$@\"");
    Encrypted()->Get(kArchive, "out");
    EXPECT_EQ(ReadFile("out"), "bytes");
    Misbehave("ls", "exec yes");
    std::list<std::string> names;
    EXPECT_EQ(Failure([&] { Plain()->List(names, ""); }), "storage listing_too_long");
}

}  // namespace
}  // namespace backup2
