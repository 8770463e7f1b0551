// The dump job's settings and its header step: the schema lists, the rules that send a batch
// through a temporary file, the backup header, and the header (and RC4 layer) put in front of
// a batch's dump.
#include "backup/OVDump.hpp"

#include "backup/OVDumpHelpers.hpp"
#include "platform/CodePage.hpp"
#include "platform/Exception.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/TempFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ostrolen {

using namespace ovdump;

namespace {

const char* kHeaderTooLong = "Hlavička souboru zálohy je příliš dlouhá";

// Copies the rest of src to dst in blocks, in the kernel where it can.
void CopyRest(File& src, File& dst, const std::string& srcName) {
    // Copies in chunks of COPY_BUFFER_LENGTH. Null offsets make the kernel move both descriptors'
    // file positions, so if it refuses the copy (other filesystem, no support), the read/write
    // loop below carries on from where the kernel copy stopped. Any other error throws with the
    // source's name.
    for (;;) {
        ssize_t n = ::copy_file_range(src.Fd(), nullptr, dst.Fd(), nullptr, COPY_BUFFER_LENGTH, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        RaiseOsError("Chyba kopírování souboru", srcName);
    }
    std::vector<unsigned char> buf(COPY_BUFFER_LENGTH);
    for (;;) {
        size_t n = src.ReadFull(buf.data(), buf.size());
        if (n == 0) return;
        dst.WriteAll(buf.data(), n);
    }
}

// A header value must stay on its line: a line break would end the header early and the
// backup would not read back.
void CheckHeaderValue(const std::string& what, const std::string& value) {
    // A value without CR or LF passes unchanged. Otherwise the message escapes the breaks as \r
    // and \n so the operator can see them; for example "a\nb" is shown as "a\nb" in quotes.
    if (value.find_first_of("\r\n") == std::string::npos) return;
    std::string shown;
    for (char c : value)
        shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    throw Exception("Hlavičku souboru zálohy nelze zapsat: " + what + " \"" + shown +
                    "\" obsahuje konec řádku");
}

// Joins the items after head with ", " and then drops the last two characters. For example, "X = "
// with {a, b} gives "X = a, b, " and then "X = a, b". The head must be at least two characters
// long.
std::string JoinCut(const std::string& head, const std::vector<std::string>& items) {
    std::string s = head;
    for (const auto& i : items)
        s += i + ", ";
    s.resize(s.size() - 2); // an empty list loses the "= " of the head
    return s;
}

// A CRLF pair counts as one break, and a lone CR or LF counts as one each. Empty lines between
// breaks are kept, and a trailing break adds no empty last line. For example, "a\r\n\nb" gives
// "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of("\r\n", i);
        if (j == std::string::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        lines.push_back(text.substr(i, j - i));
        i = j + ((text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

} // namespace

// ---- TOVDumpBase ---------------------------------------------------------------------------

TOVDumpBase::~TOVDumpBase() {
    ReleaseEncryption();
}

void TOVDumpBase::SetDatabase(const std::string& aDataBase) {
    // The resolved list belongs to the old database, so it is cleared and the next AllSchemas asks
    // again.
    FDatabase = aDataBase;
    FAllSchemas.clear();
}

void TOVDumpBase::SetSchemas(const std::vector<std::string>& aSource) {
    FSchemas = aSource;
    FAllSchemas.clear();
}

std::string TOVDumpBase::GetFirm() const {
    return ToCommaText(FSchemas);
}
void TOVDumpBase::SetFirm(const std::string& aSource) {
    SetSchemas(FromCommaText(aSource));
}

std::string TOVDumpBase::GetTempFileName() {
    return CreateTempFile();
}

bool TOVDumpBase::IsBatched() {
    int32_t bs = BatchSizeValue();
    // This may resolve the schema list through the server. For example, a batch size of 10 with 25
    // schemas is batched, while 10 schemas with the same size is not.
    return bs > 0 && AllSchemas().size() > static_cast<size_t>(bs);
}

bool TOVDumpBase::HasSeveralBatches() {
    return IsBatched() || !FExtraBatch.empty();
}

bool TOVDumpBase::NeedsTempFile() {
    if (FFormat == dfDirectory) return false;
    // Zipping, encryption, a header (any type but custom) and an extra batch all need the dump in
    // a file of its own before the final one is written.
    if (ZipValue() || !FEncryptionKey.empty() || FBackupType != ovbtCustom || !FExtraBatch.empty())
        return true;
    // The list as resolved so far (an explicit list counts as resolved): deciding the target
    // never asks the server.
    const auto& list = FAllSchemas.empty() ? FSchemas : FAllSchemas;
    int32_t bs = BatchSizeValue();
    // A batch size of 0 sends any non-empty list through a temporary file. For example, a custom
    // job with 3 schemas and a batch size of 5 writes straight to the target.
    return static_cast<int64_t>(list.size()) > static_cast<int64_t>(bs);
}

bool TOVDumpBase::WritesHeader() {
    return FFormat != dfDirectory && GetBackupType() != ovbtCustom && NeedsTempFile();
}

void TOVDumpBase::CheckHeader() {
    if (!WritesHeader()) return;
    // The headers are built here only to fail early. Building one may also throw on a line break
    // in a named value.
    HeaderTooLongCheck(GetHeader());
    if (!FExtraBatch.empty()) HeaderTooLongCheck(GetExtraHeader());
}

std::string TOVDumpBase::GetHeader() {
    return HeaderNaming(nullptr);
}

std::string TOVDumpBase::GetExtraHeader() {
    return HeaderNaming(&FExtraBatch);
}

std::string TOVDumpBase::BatchHeader() {
    return IsExtraBatch() ? GetExtraHeader() : GetHeader();
}

std::string TOVDumpBase::HeaderNaming(const std::vector<std::string>* aExtra) {
    using codepage::ToWin1250;
    const std::string nl = "\r\n";
    std::string h = "--" + nl;
    h += "-- BackupType = " + std::to_string(static_cast<int>(GetBackupType())) + nl;
    if (IsBatched()) {
        const auto& all = AllSchemas();
        size_t bs = static_cast<size_t>(BatchSizeValue());
        // Rounds up. For example, 25 schemas with a batch size of 10 give 3 lines listing 10, 10
        // and 5 names.
        size_t batches = (all.size() + bs - 1) / bs;
        for (size_t k = 0; k < batches; ++k) {
            std::vector<std::string> batch(all.begin() + static_cast<long>(k * bs),
                                           all.begin() +
                                               static_cast<long>(std::min(all.size(), (k + 1) * bs)));
            h += ToWin1250(JoinCut("-- BackupSource " + std::to_string(k + 1) + " = ", batch)) + nl;
        }
        // The extra batch's entry comes after the companies': it lists itself as the last batch.
        if (aExtra)
            h += ToWin1250(JoinCut("-- BackupSource " + std::to_string(batches + 1) + " = ", *aExtra)) + nl;
    } else {
        TOVBackupType kind = GetBackupType();
        std::string source;
        if (kind == ovbtFirmData || kind == ovbtFirm)
            source = aExtra ? ToCommaText(*aExtra) : GetFirm();
        else if (kind == ovbtDatabase)
            source = FDatabase;
        else
            source = FConnection ? ConnectionHost() : "";
        h += "-- BackupSource = " + ToWin1250(source) + nl;
        // The schemas are listed when the source line alone does not name them: for a database, or
        // for a company backup without an explicit list.
        if (kind == ovbtDatabase || ((kind == ovbtFirmData || kind == ovbtFirm) && FSchemas.empty()))
            h += ToWin1250(JoinCut("-- BackupSchemas = ", aExtra ? *aExtra : AllSchemas())) + nl;
    }
    h += "-- Author = " + ToWin1250(FConnection ? ConnectionUser() : "") + nl;
    std::string comment = GetUserComment();
    // Each line of the comment gets its own UserComment entry, so a multi-line comment cannot
    // break the header.
    for (const auto& line : SplitLines(comment))
        h += "-- UserComment = " + ToWin1250(line) + nl;
    h += "--" + nl + nl;
    // Checked once the lists the header names are resolved.
    for (const auto& schema : FSchemas)
        CheckHeaderValue("název schématu", schema);
    for (const auto& schema : FAllSchemas)
        CheckHeaderValue("název schématu", schema);
    if (aExtra)
        for (const auto& schema : *aExtra)
            CheckHeaderValue("název schématu", schema);
    CheckHeaderValue("název databáze", FDatabase);
    if (FConnection) {
        CheckHeaderValue("server", ConnectionHost());
        CheckHeaderValue("uživatel", ConnectionUser());
    }
    return h;
}

std::string TOVDumpBase::HeaderTooLongCheck(std::string aHeader) {
    // The plain path copies the header into one buffer of CRYPT_BUFFER_LENGTH bytes before any
    // dump data, so a longer header could not fit.
    if (aHeader.size() > CRYPT_BUFFER_LENGTH)
        throw Exception(std::string(kHeaderTooLong) + ": " + std::to_string(aHeader.size()) +
                        " bajtů, nejvýše " + std::to_string(CRYPT_BUFFER_LENGTH) + " bajtů");
    return aHeader;
}

void TOVDumpBase::PrepareEncryption() {
    FCrypt.Prepare(FEncryptionKey);
}

size_t TOVDumpBase::Encrypt(unsigned char* aBuffer, size_t aBlockSize, size_t /*aBufferSize*/, bool aFinal) {
    return FCrypt.Encrypt(aBuffer, aBlockSize, aFinal);
}

void TOVDumpBase::ReleaseEncryption() {
    FCrypt.Release();
}

// Returns false after reporting the error. Encryption is released on both paths. On success
// aTargetFile holds the path that now carries the result.
bool TOVDumpBase::AppendHeader(const std::string& aSourceFile, std::string& aTargetFile) {
    bool ok = true;
    try {
        if (!FEncryptionKey.empty()) PrepareEncryption();
        aTargetFile = DoAppendHeader(aSourceFile, aTargetFile);
    } catch (const std::exception& e) {
        DoOnError(e.what());
        ok = false;
    }
    ReleaseEncryption();
    return ok;
}

std::string TOVDumpBase::DoAppendHeader(const std::string& aSourceFile, const std::string& aTargetFile) {
    // In directory format, or without a temporary file, pg_dump already wrote the target itself,
    // and its path is returned as is.
    if (FFormat == dfDirectory) return aTargetFile;
    if (!NeedsTempFile()) return aTargetFile;
    // Zipped or multi-batch jobs get a new temporary file to become an archive entry; the others
    // write the header and dump into aTargetFile.
    if (ZipValue() || HasSeveralBatches()) return DoAppendHeaderZip(aSourceFile);
    DoAppendHeaderPlain(aSourceFile, aTargetFile);
    return aTargetFile;
}

std::string TOVDumpBase::DoAppendHeaderZip(const std::string& aSourceFile) {
    // A custom backup has no header, so its dump file becomes the entry unchanged.
    if (GetBackupType() == ovbtCustom) return aSourceFile;
    TempFile target = TempFile::Adopt(GetTempFileName());
    std::string header = HeaderTooLongCheck(BatchHeader());
    {
        File src(aSourceFile, O_RDONLY);
        // GetTempFileName has already created the file, so O_CREAT is not needed.
        File dst(target.Path(), O_WRONLY | O_TRUNC);
        dst.WriteAll(header.data(), header.size());
        CopyRest(src, dst, aSourceFile);
        dst.Close();
    }
    // The source is removed only after a complete copy. If the copy throws, the caller still holds
    // the source as its temporary file and removes it.
    RemoveTempFile(aSourceFile);
    return target.Detach(); // still temporary: the job removes it after zipping
}

void TOVDumpBase::DoAppendHeaderPlain(const std::string& aSourceFile, const std::string& aTargetFile) {
    // The dump's temporary file goes on every path, including a failed write.
    const ScopeExit removeSource([&aSourceFile] { RemoveTempFile(aSourceFile); });
    unsigned char buf[CRYPT_BUFFER_LENGTH];
    size_t h = 0;
    if (GetBackupType() != ovbtCustom) {
        std::string header = HeaderTooLongCheck(BatchHeader());
        std::memcpy(buf, header.data(), header.size());
        h = header.size();
    }
    File src(aSourceFile, O_RDONLY);
    File dst(aTargetFile, O_WRONLY | O_CREAT | O_TRUNC);
    bool encrypt = !FEncryptionKey.empty();
    // The first block carries the header plus as much of the dump as fits. Header and dump
    // therefore pass through one encryption stream, as a single file.
    size_t n = h + src.ReadFull(buf + h, CRYPT_BUFFER_LENGTH - h);
    if (encrypt) n = Encrypt(buf, n, CRYPT_BUFFER_LENGTH, false);
    dst.WriteAll(buf, n);
    for (;;) {
        n = src.ReadFull(buf, CRYPT_BUFFER_LENGTH);
        if (n == 0) break;
        // A short read means the source has ended, so that block is marked final for Encrypt and
        // the loop stops without another read.
        bool final = n < CRYPT_BUFFER_LENGTH;
        if (encrypt) n = Encrypt(buf, n, CRYPT_BUFFER_LENGTH, final);
        dst.WriteAll(buf, n);
        if (final) break;
    }
    dst.Close();
}

} // namespace ostrolen
