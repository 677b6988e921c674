#include "backup_common/backup2_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <utility>
#include <vector>

#include "vel/str.h"
#include "vel/stream.h"
#include "vel/test.h"
#include "vel/vel_env.h"
#include "vel/vel_err.h"
#include "vel/vel_file.h"
#include "vel/vel_hash.h"
#include "vel/vel_log.h"
#include "vel/vel_proc.h"
#include "vel/vel_rpc/dropbox.h"
#include "vel/vel_rpc/ftp.h"
#include "vel/vel_rpc/google_drive.h"
#include "vel/vel_rpc/s3.h"
#include "vel/vel_rpc/yandex.h"
#include "vel/vel_user.h"

#include "backup_common/backup2_misc.h"
#include "backup_common/detail/storage_template.h"

namespace backup2 {
namespace {

const vel_log::Module logger("backup");

constexpr char kPassword[] = "arch_password";

// Part of the trace lines' format, so that they stay what log readers look for.
constexpr char kTraceFile[] = "backup2_storage.cpp";
constexpr int kTraceLimitLine = 260;
constexpr int kTraceSizeLine = 261;

// The password of an encoder comes on its standard input, that of a decoder in its environment,
// because there the ciphertext may come on standard input. The shell makes way for openssl: what
// ends the child ends the one that writes the file.
const std::string kEncoder = "exec openssl enc -e -pass stdin -aes-256-cbc";
const std::string kDecoder = "exec openssl enc -d -pass env:PASSWORD -aes-256-cbc";
constexpr char kDecoderVariable[] = "PASSWORD";
constexpr int kCapture = 0;  // what openssl prints belongs neither to the data nor to our output

[[noreturn]] void FailToEncode() { throw std::runtime_error("Fail to encode"); }
[[noreturn]] void FailToDecode() { throw std::runtime_error("Fail to decode"); }

}  // namespace

// ---- Token --------------------------------------------------------------------------------------

BackupToken::BackupToken(const std::string& token) : token_(token) { Init(); }

void BackupToken::Init() {
    params_.clear();
    str::Split(token_, ";", params_);
}

void BackupToken::Reset(const std::string& token) {
    token_ = token;
    Init();
}

void BackupToken::Erase() {
    token_.clear();
    params_.clear();
}

std::string BackupToken::Str() const { return str::Join(params_, ";"); }

std::string BackupToken::GetParam(const std::string& name) const {
    const auto found = params_.find(name);
    return found == params_.end() ? std::string() : found->second;
}

BackupToken& BackupToken::SetParam(const std::string& name, const std::string& value) {
    if (!value.empty()) params_[name] = value;
    return *this;
}

void BackupToken::DropParam(const std::string& name) {
    if (!name.empty()) params_.erase(name);
}

std::string BackupToken::Type() const { return GetParam("type"); }

bool BackupToken::IsLocal() const { return Type() == "local"; }

BackupToken::operator bool() const { return !Type().empty(); }

bool BackupToken::IsEncrypted() const { return !GetParam(kPassword).empty(); }

std::string BackupToken::Hash() const {
    const std::string encoded = GetParam(kPassword);
    if (encoded.empty()) return {};
    const std::string password = str::base64::Decode(encoded);
    return str::hex::Encode(vel_hash::Digest(vel_hash::HashType::Sha256, password));
}

bool BackupToken::operator==(const BackupToken& other) const {
    for (const auto& [name, value] : params_) {
        if (name != kPassword && value != other.GetParam(name)) return false;
    }
    return true;
}

// ---- Storage: what all kinds share --------------------------------------------------------------

namespace {

/// Hands on what another stream holds, and shows it on the way.
class WatchedBuffer final : public std::streambuf {
public:
    WatchedBuffer(std::istream& source, const Storage::Watch& watch)
        : source_(source), watch_(watch), block_(kBlock) {}

protected:
    int_type underflow() override {
        source_.read(block_.data(), static_cast<std::streamsize>(block_.size()));
        const std::streamsize size = source_.gcount();
        if (size <= 0) return traits_type::eof();
        watch_(block_.data(), static_cast<std::size_t>(size));
        setg(block_.data(), block_.data(), block_.data() + size);
        return traits_type::to_int_type(block_.front());
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::istream& source_;
    const Storage::Watch& watch_;
    std::vector<char> block_;
};

}  // namespace

Storage::Storage(const BackupToken& token)
    : token_(token), password_(str::base64::Decode(token.GetParam(kPassword))) {}

void Storage::Get(const std::string& name, const std::string& local) {
    const vel_file::Tmp tmp(local);
    if (SkipEncrypt(name)) {
        vel_file::OutStream out(tmp.Path());
        GetArch(name, out);
        out.Close();
    } else {
        GetDecoded(name, tmp.Path());
    }
    vel_file::Move(tmp.Path(), local);
}

void Storage::GetDecoded(const std::string& name, const std::string& plain) {
    const vel_proc::Pipe pipe;
    vel_proc::Execute decoder(kDecoder + " -out " + vel_proc::Escape(plain), vel_proc::kStream);
    decoder.SetEnv(kDecoderVariable, password_).RedirectInTo(pipe.In());
    vel_file::OutStream cipher(pipe.Out());
    decoder.Run();
    pipe.In().Close();  // with the only reader gone a dead decoder is noticed
    bool fetched = false;
    try {
        GetArch(name, cipher);
        fetched = true;
        cipher.Close();
    } catch (const std::exception&) {
        // A back-end reports the broken sink in its own words; the cause is the decoder.
        if (fetched || cipher.fail()) FailToDecode();
        throw;
    }
    if (decoder.Result() != 0) FailToDecode();
}

bool Storage::Put(const std::string& name, const std::string& local) {
    vel_file::InStream plain(local);  // also keeps a missing file from becoming an empty archive
    if (SkipEncrypt(name)) return PutWatched(name, plain);
    vel_proc::Execute encoder(kEncoder + " -in " + vel_proc::Escape(local), vel_proc::kStream);
    encoder.In(password_).CloseIn().Run();
    const bool stored = PutWatched(name, encoder.Out());
    // Result also drains what a back-end without room left unread: an encoder that meets a closed
    // pipe fails, and that would hide the answer.
    if (encoder.Result() != 0) FailToEncode();
    return stored;
}

bool Storage::PutWatched(const std::string& name, std::istream& in) {
    if (!watch_) return PutArch(name, in);
    WatchedBuffer buffer(in, watch_);
    std::istream watched(&buffer);
    watched.exceptions(std::ios::badbit);  // a read error passes as itself, never as the end
    return PutArch(name, watched);
}

void Storage::WatchPut(Watch watch) { watch_ = std::move(watch); }

int Storage::Sweep(const std::string&, int) { return 0; }

std::optional<std::pair<uint64_t, std::string>> Storage::StoredSum(const std::string&) {
    return std::nullopt;
}

void Storage::Reach() {}

void Storage::Clear() { logger.Write(4, "Clear is not implemented for this storage"); }

void Storage::DropToken() {}

void Storage::MkDir(const std::string& dir) {
    const std::string full_path = vel_file::ConcatPath(token_.GetParam("path"), dir);
    if (made_dirs_.insert(full_path).second) RealMkDir(full_path);
}

bool Storage::SkipEncrypt(const std::string& name) const {
    return password_.empty() || !IsEncrypted(name);
}

uint64_t Storage::Size(const std::string& local) const {
    const uint64_t size = vel_file::Info(local).Size();
    if (size == 0 || SkipEncrypt(local)) return size;
    return size - (size + 31) % 32;
}

std::string Storage::GetFileInfo(const std::string& local) const {
    const std::string path = GetPath(GetName(token_, vel_file::Name(local)));
    return str::Trim(path + " " + str::Str(Size(local)) + " " + token_.Hash());
}

std::string Storage::GetValidPath(const std::string& path) const {
    const std::string good = vel_file::GoodPath(path);
    if (!good.empty() && good != "/") return good;
    logger.Write(4, "Invalid path '%s'", path);
    return {};
}

// ---- Local storage ------------------------------------------------------------------------------

namespace {

/// A directory of this machine.
class LocalStorage final : public Storage {
public:
    explicit LocalStorage(const BackupToken& token)
        : Storage(token), base_(token.GetParam("path")) {}

    void Get(const std::string& name, const std::string& local) override;
    bool Put(const std::string& name, const std::string& local) override;
    void Clear() override;
    void GetArch(const std::string&, std::ostream&) override {}  // Get works on files
    bool PutArch(const std::string&, std::istream&) override { return false; }  // so does Put
    void Delete(const std::string& name) override;
    void List(std::list<std::string>& out, const std::string& dir) override;
    void RealMkDir(const std::string& full_path) override;
    void RmDir(const std::string& dir) override;

private:
    std::string Full(const std::string& name) const { return vel_file::ConcatPath(base_, name); }
    void Encode(const std::string& local, const std::string& archive) const;
    void EncodeInto(const std::string& local, const std::string& archive) const;

    std::string base_;
};

/// False when the file would fill the file system *it lies on* beyond 95 percent.
bool FitsIntoLimit(const std::string& local) {
    struct statfs fs {};
    if (::statfs(local.c_str(), &fs) != 0) {
        logger.Write(4, "Cant apply limit 95 pct");
        return true;
    }
    const uint64_t block = static_cast<uint64_t>(fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize);
    const uint64_t free_mib = (block * static_cast<uint64_t>(fs.f_bavail)) >> 20;
    const auto limit_mib = static_cast<uint64_t>(static_cast<double>(free_mib) * 0.95);
    const uint64_t size_mib = vel_file::Info(local).Size() >> 20;
    logger.Write(9, "%s:%d Available limit with restriction 95 pct '%d' mib", kTraceFile,
                 kTraceLimitLine, limit_mib);
    logger.Write(9, "%s:%d File size '%d' mib", kTraceFile, kTraceSizeLine, size_mib);
    return limit_mib >= size_mib;
}

/// True when writing into `archive` would change something else: the source, another name of the
/// same file, or the file that a link points to.
bool IsShared(const std::string& archive, const std::string& local) {
    const vel_file::Info there(archive, false), source(local);
    if (!there.Exists()) return false;
    const struct stat &to = there.Stat(), &from = source.Stat();
    const bool same = to.st_dev == from.st_dev && to.st_ino == from.st_ino;
    return same || there.IsLink() || to.st_nlink > 1;
}

bool LocalStorage::Put(const std::string& name, const std::string& local) {
    if (!FitsIntoLimit(local)) return false;
    const std::string archive = Full(name);
    logger.Write(5, "File DST - %s", archive);
    if (!SkipEncrypt(name)) {
        Encode(local, archive);
    } else if (local != archive) {
        Link(local, archive);
    }
    const std::string user = GetUserName(vel_file::Name(name));  // directories may hold dots
    vel_file::Attrs(0440, vel_user::Exists(user) ? vel_user::Uid(user) : 0, 0).Set(archive);
    return true;
}

void LocalStorage::Encode(const std::string& local, const std::string& archive) const {
    if (!IsShared(archive, local)) return EncodeInto(local, archive);
    const vel_file::Tmp tmp(archive);
    EncodeInto(local, tmp.Path());
    vel_file::Move(tmp.Path(), archive);
}

void LocalStorage::EncodeInto(const std::string& local, const std::string& archive) const {
    vel_proc::Execute encoder(
        kEncoder + " -in " + vel_proc::Escape(local) + " -out " + vel_proc::Escape(archive),
        kCapture);
    encoder.In(password_).CloseIn();
    if (encoder.Result() != 0) FailToEncode();
}

void LocalStorage::Get(const std::string& name, const std::string& local) {
    const std::string archive = Full(name);
    logger.Write(5, "File SRC - %s", archive);
    if (SkipEncrypt(name)) return Link(archive, local);
    const vel_file::Tmp tmp(local);
    vel_proc::Execute decoder(
        kDecoder + " -in " + vel_proc::Escape(archive) + " -out " + vel_proc::Escape(tmp.Path()),
        kCapture);
    decoder.SetEnv(kDecoderVariable, password_);
    if (decoder.Result() != 0) FailToDecode();
    vel_file::Move(tmp.Path(), local);
}

void LocalStorage::Delete(const std::string& name) {
    logger.Write(8, "%s filename '%s'", "Delete", name);
    vel_file::RemoveFile(Full(name));
}

void LocalStorage::List(std::list<std::string>& out, const std::string& dir) {
    const std::string path = Full(dir);
    const vel_file::Info info(path);
    if (info.IsFile()) out.push_back(vel_file::Name(dir));
    if (!info.IsDir()) return;
    for (vel_file::Dir entries(path); entries.Next();) out.push_back(entries.Name());
}

void LocalStorage::RealMkDir(const std::string& full_path) {
    vel_file::MkDir(full_path, vel_file::Attrs(0751));
}

void LocalStorage::RmDir(const std::string& dir) {
    const std::string parent = vel_file::SplitPath(dir).dir;
    vel_file::Remove(Full(dir));
    std::list<std::string> left;
    List(left, parent);
    if (left.empty()) vel_file::Remove(Full(parent));
}

void LocalStorage::Clear() {
    const std::string base = GetValidPath(base_);
    if (base.empty()) return;
    made_dirs_.clear();
    vel_file::Remove(base);
}

}  // namespace

// ---- FTP storage --------------------------------------------------------------------------------

namespace {

class FtpStorage final : public Storage {
public:
    explicit FtpStorage(const BackupToken& token);

    void GetArch(const std::string& name, std::ostream& out) override { ftp_.Get(Full(name), out); }
    bool PutArch(const std::string& name, std::istream& in) override;
    void Delete(const std::string& name) override;
    void List(std::list<std::string>& out, const std::string& dir) override;
    void RealMkDir(const std::string& full_path) override;
    void RmDir(const std::string& dir) override;

private:
    std::string Full(const std::string& name) const { return vel_file::ConcatPath(base_, name); }

    vel_rpc::Ftp ftp_;
    std::string base_;
};

vel_rpc::Ftp FtpClientOf(const BackupToken& token) {
    constexpr int kTimeoutSeconds = 60;
    const std::string port = token.GetParam("port");
    const std::string address = token.GetParam("url") + (port.empty() ? "" : ":" + port);
    return vel_rpc::Ftp(address, token.GetParam("username"),
                        str::base64::Decode(token.GetParam("password")), kTimeoutSeconds);
}

FtpStorage::FtpStorage(const BackupToken& token)
    : Storage(token), ftp_(FtpClientOf(token)), base_(token.GetParam("path")) {
    constexpr int kActive = 0, kPassive = 1;
    ftp_.SetMode(token.GetParam("mode") == "active" ? kActive : kPassive);
}

bool FtpStorage::PutArch(const std::string& name, std::istream& in) {
    if (!ftp_.Put(in, Full(name))) throw vel_err::Error("ftp_put_failed");
    return true;
}

void FtpStorage::Delete(const std::string& name) {
    try {
        ftp_.Delete(Full(name));
    } catch (const vel_err::Error& e) {  // mostly a file that is not there
        logger.Write(6, "Cannot delete '%s': %s", name, e.what());
    }
}

void FtpStorage::List(std::list<std::string>& out, const std::string& dir) {
    ftp_.List(vel_file::ConcatPath(base_, dir, "/"), out);
    out.remove_if([](const std::string& name) { return name == "." || name == ".."; });
}

void FtpStorage::RealMkDir(const std::string& full_path) {
    std::list<std::string> paths;  // from the outermost
    for (std::string path = full_path; !path.empty(); path = vel_file::SplitPath(path).dir) {
        paths.push_front(path);
    }
    for (const std::string& path : paths) ftp_.MkPath(path);
}

void FtpStorage::RmDir(const std::string& dir) {
    try {
        const std::string parent = vel_file::SplitPath(dir).dir;
        ftp_.Delete(Full(dir));
        std::list<std::string> left;
        List(left, parent);
        if (left.empty()) ftp_.Delete(Full(parent));
    } catch (const std::exception& e) {
        logger.Write(6, "Cannot remove '%s': %s", dir, e.what());
    }
}

}  // namespace

// ---- Storages behind ssh: what both kinds do alike ----------------------------------------------

namespace {

constexpr char kDefaultPort[] = "22";
constexpr std::size_t kMaxListing = 64 << 20;  // some 200,000 of the longest names

/// The client would take such a host for an option, and some options run commands.
void RequireHost(const std::string& host) {
    if (host.empty() || host[0] == '-') throw vel_err::Error("storage", "bad_host", host);
}

/// Shell-escaped, which changes nothing in a number: an argument vector needs the plain word.
std::string PortOf(const BackupToken& token) {
    const std::string port = token.GetParam("port");
    return port.empty() ? kDefaultPort : vel_proc::Escape(port);
}

// ssh itself waits for ever. A transfer ends after so many seconds with hardly a byte, in which a
// server may write to its disk what it took; a log-in and a silent command after these in all.
constexpr int kStallSeconds = 300, kLoginSeconds = 60, kCommandsPerStall = 12;

int StallSeconds() {
    const int seconds = str::Int(vel_env::GetEnv("BACKUP2_STALL_SECONDS"));
    return seconds > 0 ? seconds : kStallSeconds;
}

vel_proc::Execute TransferOf(std::vector<std::string> argv, int mode) {
    vel_proc::Execute transfer(std::move(argv), mode);
    transfer.EndWhenStalled(StallSeconds());
    return transfer;
}

vel_proc::Execute CommandOf(std::vector<std::string> ssh) {
    vel_proc::Execute command(std::move(ssh), kCapture);
    command.EndAfter(kCommandsPerStall * StallSeconds());
    return command;
}

/// scp takes a relative path with a ":" for one on another host.
std::string Absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

/// For commands whose failure is no error: to remove what is not there, for example.
void RunAndForgive(std::vector<std::string> ssh) { CommandOf(std::move(ssh)).Result(); }

void RunScp(std::vector<std::string> scp) {
    if (TransferOf(std::move(scp), kCapture).Result() != 0) throw vel_err::Error("scp failed");
}

/// Logs in, with the client's words in place of its silence, and throws for what it meets.
void ReachHost(const std::string& host, const std::string& port, const std::string& key_file) {
    vel_proc::Execute login({"ssh", "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o",
                             "ConnectTimeout=30", "-i", key_file, "-p", port, host, "true"},
                            vel_proc::kJoinErrors);
    login.EndAfter(std::min(kLoginSeconds, StallSeconds()));
    std::string words = str::Trim(login.Str());
    if (login.Result() == 0) return;
    const auto says = [&words](const char* what) { return words.find(what) != words.npos; };
    if (says("Host key verification failed")) throw vel_err::Error("storage", "host_key", host);
    const bool refused = says("Permission denied") || says("Too many authentication failures");
    const std::string why = login.WasEnded() ? "no answer" : str::RGetWord(words, "\n");
    throw vel_err::Error("storage", refused ? "login_refused" : "unreachable", host + ": " + why);
}

/// What `wc` and `sha256sum` print of one file; nothing when the server has no such programs.
std::optional<std::pair<uint64_t, std::string>> RemoteSum(std::vector<std::string> ssh) {
    constexpr std::size_t kDigits = 64;
    vel_proc::Execute sum = CommandOf(std::move(ssh));
    std::string words = sum.Str();
    if (sum.Result() != 0) return std::nullopt;
    const std::string size = str::Trim(str::GetWord(words, '\n'));
    const std::string digest = str::GetWord(words);
    const bool good = !size.empty() && size.find_first_not_of("0123456789") == std::string::npos &&
                      digest.size() == kDigits &&
                      digest.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!good) return std::nullopt;
    return std::make_pair(static_cast<uint64_t>(str::Int64(size)), digest);
}

/// Appends the names that a remote `ls` prints. Its failure gives no lines, but one that does not
/// end is no listing.
void AppendListing(std::list<std::string>& out, std::vector<std::string> ssh) {
    vel_proc::Execute ls = CommandOf(std::move(ssh));
    std::string line;
    std::size_t size = 0;
    for (std::istreambuf_iterator<char> byte(ls.Out()), end; byte != end; ++byte) {
        if (++size > kMaxListing) throw vel_err::Error("storage", "listing_too_long");
        if (*byte != '\n') {
            line += *byte;
            continue;
        }
        out.push_back(vel_file::Name(line));
        line.clear();
    }
    if (!line.empty()) out.push_back(vel_file::Name(line));
    ls.Result();
    if (ls.WasEnded()) throw vel_err::Error("storage", "listing_too_slow");
}

/// Decrypts what the remote command prints into the file `plain`. A command that fails is noticed
/// as a text that cannot be decrypted.
void DecodeRemote(std::vector<std::string> ssh, const std::string& password,
                  const std::string& plain) {
    const vel_proc::Pipe pipe;
    vel_proc::Execute source = TransferOf(std::move(ssh), vel_proc::kStream);
    source.RedirectOutTo(pipe.Out()).Run();
    pipe.Out().Close();
    vel_proc::Execute decoder(kDecoder + " -out " + vel_proc::Escape(plain), vel_proc::kStream);
    decoder.SetEnv(kDecoderVariable, password).RedirectInTo(pipe.In());
    decoder.Run();
    pipe.In().Close();
    // First the end that another machine keeps talking: its messages must be taken for it to go on.
    source.Result();
    if (decoder.Result() != 0 || source.WasEnded()) FailToDecode();
}

}  // namespace

// ---- Node storage -------------------------------------------------------------------------------

namespace {

/// A directory of another server of the cluster, to read from and to tidy.
class RemoteStorage final : public Storage {
public:
    explicit RemoteStorage(const BackupToken& token)
        : Storage(token),
          host_(token.GetParam("ip")),
          port_(PortOf(token)),
          key_path_(vel_proc::Escape(token.GetParam("key_path"))),
          base_(token.GetParam("path")) {
        RequireHost(host_);
    }

    void Get(const std::string& name, const std::string& local) override;
    bool Put(const std::string& name, const std::string& local) override;
    void Clear() override;
    void GetArch(const std::string&, std::ostream&) override {}  // Get works on files
    bool PutArch(const std::string& name, std::istream& in) override;
    void Delete(const std::string& name) override;
    void List(std::list<std::string>& out, const std::string& dir) override;
    void RealMkDir(const std::string&) override {}  // the node makes its directories itself
    void RmDir(const std::string& dir) override;
    void Reach() override { ReachHost(host_, port_, key_path_); }

private:
    std::string Full(const std::string& name) const { return vel_file::ConcatPath(base_, name); }
    std::string Word(const std::string& name) const { return vel_proc::Escape(Full(name)); }
    std::vector<std::string> Ssh(const std::string& command) const;
    void Scp(const std::string& from, const std::string& to) const;

    std::string host_, port_, key_path_, base_;
};

std::vector<std::string> RemoteStorage::Ssh(const std::string& command) const {
    return {"ssh", "-q",  "-o",   "StrictHostKeyChecking=no", "-i", key_path_, "-p",
            port_, host_, command};
}

void RemoteStorage::Scp(const std::string& from, const std::string& to) const {
    RunScp({"scp", "-q", "-o", "StrictHostKeyChecking=no", "-i", key_path_, "-P", port_, from, to});
}

void RemoteStorage::Get(const std::string& name, const std::string& local) {
    const vel_file::Tmp tmp(local);
    if (SkipEncrypt(name)) {
        const std::string host = test::Ip6(host_) ? "[" + host_ + "]" : host_;
        Scp(host + ":" + Full(name), Absolute(tmp.Path()));
    } else {
        DecodeRemote(Ssh("cat " + Word(name)), password_, tmp.Path());
    }
    vel_file::Move(tmp.Path(), local);
}

bool RemoteStorage::Put(const std::string&, const std::string&) {
    throw std::runtime_error("Put: Bad code. Failed to use node storage type for upload");
}

bool RemoteStorage::PutArch(const std::string&, std::istream&) {
    throw std::runtime_error("PutArch: Bad code. Failed to use node storage type for upload");
}

void RemoteStorage::Delete(const std::string& name) { RunAndForgive(Ssh("rm -f " + Word(name))); }

void RemoteStorage::List(std::list<std::string>& out, const std::string& dir) {
    AppendListing(out, Ssh("ls " + Word(dir)));
}

void RemoteStorage::RmDir(const std::string& dir) {
    if (GetValidPath(Full(dir)).empty()) return;
    RunAndForgive(Ssh("rm -rf " + Word(dir)));
    RunAndForgive(Ssh("rmdir " + Word(vel_file::SplitPath(dir).dir)));  // refuses a full one
}

void RemoteStorage::Clear() {
    const std::string base = GetValidPath(base_);
    if (base.empty()) return;
    RunAndForgive(Ssh("rm -rf " + vel_proc::Escape(base)));
}

}  // namespace

// ---- SFTP storage -------------------------------------------------------------------------------

namespace {

/// ssh refuses a key of its own format with CR LF, or without the last line end; others it takes
/// as they come.
std::string AsKeyFile(std::string key) {
    if (!str::StartsWith(key, "-----BEGIN OPENSSH PRIVATE KEY-----")) return key;
    str::inpl::Replace(key, "\r\n", "\n");
    if (key.back() != '\n') key += '\n';
    return key;
}

/// A private key in a file that only root may read and that goes with the object. Its lock tells it
/// from those whose owners were killed: the next object removes them.
class KeyFile {
public:
    explicit KeyFile(const std::string& key)
        // Absolute: it is to be found, and removed, wherever the program has gone meanwhile.
        : file_(Absolute(vel_file::ConcatPath("tmp", "tmpfile"))),
          alive_(Open(file_.Path(), O_RDWR)) {
        if (!alive_) vel_err::RaiseErrno("open", file_.Path(), errno);
        Lock(alive_, LOCK_SH);  // before its mode makes it a key, so that nobody takes it for dead
        vel_file::Attrs(0400, 0).Set(alive_);
        vel_file::WriteAll(alive_, AsKeyFile(key), file_.Path());
        try {
            Sweep(vel_file::SplitPath(file_.Path()).dir);
        } catch (const std::exception& e) {  // another process sweeps, too
            logger.Write(6, "Cannot remove old keys: %s", e.what());
        }
    }
    const std::string& Path() const { return file_.Path(); }

private:
    static vel_file::ResHandle Open(const std::string& path, int access) {
        constexpr int kPlain = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        return vel_file::ResHandle(::open(path.c_str(), access | kPlain));
    }
    /// False when another one holds the lock.
    static bool Lock(int fd, int kind) { return ::flock(fd, kind | LOCK_NB) == 0; }
    static bool IsDeadKey(const vel_file::Dir& entry) {
        if (!str::StartsWith(entry.Name(), ".tmp.") || !entry.IsFile()) return false;
        const vel_file::Info file = entry.Info(2);
        if (file.Stat().st_uid != 0 || (file.Stat().st_mode & 07777) != 0400) return false;
        const vel_file::ResHandle fd = Open(entry.Path(), O_RDONLY);
        return fd && Lock(fd, LOCK_EX);
    }
    static void Sweep(const std::string& folder) {
        std::list<std::string> dead;
        for (vel_file::Dir entries(folder, 2); entries.Next();) {
            if (IsDeadKey(entries)) dead.push_back(entries.Path());
        }
        for (const std::string& path : dead) vel_file::RemoveFile(path);
    }

    const vel_file::Tmp file_;
    const vel_file::ResHandle alive_;
};

/// A directory of any server that takes our key.
class SftpStorage final : public Storage {
public:
    explicit SftpStorage(const BackupToken& token);

    void Get(const std::string& name, const std::string& local) override;
    bool Put(const std::string& name, const std::string& local) override;
    void GetArch(const std::string&, std::ostream&) override {}  // Get works on files
    bool PutArch(const std::string&, std::istream&) override { return false; }  // so does Put
    void Delete(const std::string& name) override;
    void List(std::list<std::string>& out, const std::string& dir) override;
    void RealMkDir(const std::string& full_path) override;
    void RmDir(const std::string& dir) override;
    std::optional<std::pair<uint64_t, std::string>> StoredSum(const std::string& name) override;
    void Reach() override;

private:
    std::string Full(const std::string& name) const { return vel_file::ConcatPath(base_, name); }
    std::string Word(const std::string& name) const { return vel_proc::Escape(Full(name)); }
    std::vector<std::string> Ssh(const std::string& command) const;
    void Scp(const std::string& from, const std::string& to) const;
    void Encode(const std::string& local, std::vector<std::string> ssh) const;

    std::string host_, port_, key_, base_;
    KeyFile key_file_;
};

/// scp wants an address of the form [::1], ssh the address itself.
std::string WithoutBrackets(std::string host) {
    str::inpl::Replace(host, "[", "");
    str::inpl::Replace(host, "]", "");
    return host;
}

SftpStorage::SftpStorage(const BackupToken& token)
    : Storage(token),
      host_(token.GetParam("url")),
      port_(PortOf(token)),
      key_(UnescapeKey(token.GetParam("key"))),
      base_(token.GetParam("path")),
      key_file_(key_) {
    RequireHost(WithoutBrackets(host_));
    RequireHost(host_);
}

std::vector<std::string> SftpStorage::Ssh(const std::string& command) const {
    return {"ssh",
            "-q",
            "-o",
            "StrictHostKeyChecking=no",
            "-i",
            key_file_.Path(),
            "-p",
            port_,
            WithoutBrackets(host_),
            command};
}

void SftpStorage::Scp(const std::string& from, const std::string& to) const {
    RunScp({"scp", "-q", "-o", "StrictHostKeyChecking=no", "-i", key_file_.Path(), "-P", port_,
            from, to});
}

void SftpStorage::Get(const std::string& name, const std::string& local) {
    const vel_file::Tmp tmp(local);
    if (SkipEncrypt(name)) {
        Scp(host_ + ":" + Full(name), Absolute(tmp.Path()));
    } else {
        DecodeRemote(Ssh("cat " + Word(name)), password_, tmp.Path());
    }
    vel_file::Move(tmp.Path(), local);
}

bool SftpStorage::Put(const std::string& name, const std::string& local) {
    const vel_file::InStream readable(local);  // a missing file must not become an empty archive
    if (SkipEncrypt(name)) {
        Scp(Absolute(local), host_ + ":" + Full(name));
    } else {
        Encode(local, Ssh("cat > " + Word(name)));
    }
    return true;
}

void SftpStorage::Encode(const std::string& local, std::vector<std::string> ssh) const {
    const vel_proc::Pipe pipe;
    vel_proc::Execute encoder(kEncoder + " -in " + vel_proc::Escape(local), vel_proc::kStream);
    encoder.In(password_).CloseIn().RedirectOutTo(pipe.Out()).Run();
    pipe.Out().Close();
    vel_proc::Execute store = TransferOf(std::move(ssh), kCapture);
    store.RedirectInTo(pipe.In());
    pipe.In().Close();
    if (store.Result() != 0) FailToEncode();
    // What was stored is known by its size and sum to those who read it back; here it is a notice.
    if (const int status = encoder.Result()) {
        logger.Write(4, "The encoder of '%s' ended with status %d", local, status);
    }
}

std::optional<std::pair<uint64_t, std::string>> SftpStorage::StoredSum(const std::string& name) {
    return RemoteSum(Ssh("wc -c < " + Word(name) + " && sha256sum < " + Word(name)));
}

void SftpStorage::Reach() { ReachHost(WithoutBrackets(host_), port_, key_file_.Path()); }

void SftpStorage::Delete(const std::string& name) { RunAndForgive(Ssh("rm -f " + Word(name))); }

void SftpStorage::List(std::list<std::string>& out, const std::string& dir) {
    AppendListing(out, Ssh("ls " + Word(dir)));
}

void SftpStorage::RealMkDir(const std::string& full_path) {
    RunAndForgive(Ssh("mkdir -p " + vel_proc::Escape(full_path)));  // the upload tells
}

void SftpStorage::RmDir(const std::string& dir) {
    if (GetValidPath(Full(dir)).empty()) return;
    RunAndForgive(Ssh("rm -rf " + Word(dir)));
    RunAndForgive(Ssh("rmdir " + Word(vel_file::SplitPath(dir).dir)));  // refuses a full one
}

}  // namespace

// ---- Factory ------------------------------------------------------------------------------------

bool IsS3Type(const std::string& type) { return type == "s3" || type == "amazon"; }

std::shared_ptr<Storage> GetStorage(const BackupToken& token) {
    const std::string type = token.Type();
    if (type == "dropbox") return std::make_shared<StorageTemplate<vel_rpc::Dropbox>>(token);
    if (type == "yandex") return std::make_shared<StorageTemplate<vel_rpc::Yandex>>(token);
    if (type == "googledrive")
        return std::make_shared<StorageTemplate<vel_rpc::GoogleDrive>>(token);
    if (IsS3Type(type)) return std::make_shared<StorageTemplate<vel_rpc::S3>>(token);
    if (type == "ftp") return std::make_shared<FtpStorage>(token);
    if (type == "local") return std::make_shared<LocalStorage>(token);
    if (type == "node") return std::make_shared<RemoteStorage>(token);
    if (type == "sftp") return std::make_shared<SftpStorage>(token);
    throw std::runtime_error("Unknown storage type '" + type + "'");
}

}  // namespace backup2
