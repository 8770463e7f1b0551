// Record signing of TOVQuery: an MD5 hash of the record's fields, signed with a certificate's
// key and stored with the signing time and the certificate in a BLOB field of the record.
//
// Signature block (the whole content of the target field, little-endian):
//   0       8  signing time, local TDateTime as an IEEE double
//   8      16  MD5 hash of the record
//   24      4  S, length of the signature
//   28      S  the signature (RSA PKCS #1 v1.5, bytes reversed)
//   28+S    4  C, length of the certificate
//   32+S    C  the signer's certificate, DER
// A block whose lengths do not add up to its size exactly is damaged.
#include "crypto/Certificate.hpp"
#include "crypto/Hash.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/CodePage.hpp"
#include "platform/Debug.hpp"
#include "platform/Exception.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <sys/stat.h>

namespace ostrolen {

static_assert(std::endian::native == std::endian::little, "the signature block is stored in host order");

namespace {

const char* const kSignError = "Chyba při podepisování záznamu";
const char* const kVerifyError = "Chyba při ověřování podpisu záznamu";
const char* const kNoTarget = "Cílové pole pro podpis záznamu neexistuje";
const char* const kNoRecord = "Dotaz neobsahuje žádný záznam k podpisu";

constexpr std::size_t kTimeSize = 8;
constexpr std::size_t kHeadSize = kTimeSize + TOVQuery::coHashSize; // time and hash
constexpr std::size_t kLenSize = 4;

struct TSignatureBlock {
    double Time = 0;
    const std::uint8_t* Hash = nullptr;
    TCryptBytes Signature;
    TCryptBytes Certificate;
};

std::uint32_t ReadU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void PutU32(TBytes& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// The parts of a block; false when it is shorter or longer than its lengths say. Both lengths
// are checked against the bytes present before anything is read or allocated.
bool ParseBlock(const TBytes& b, TSignatureBlock& out) {
    const std::size_t size = b.size();
    if (size < kHeadSize + kLenSize) return false;
    const std::uint64_t s = ReadU32(b.data() + kHeadSize);
    const std::uint64_t certLenAt = kHeadSize + kLenSize + s;
    if (certLenAt + kLenSize > size) return false;
    const std::uint64_t c = ReadU32(b.data() + certLenAt);
    if (certLenAt + kLenSize + c != size) return false;
    std::memcpy(&out.Time, b.data(), kTimeSize);
    out.Hash = b.data() + kTimeSize;
    const auto* sig = b.data() + kHeadSize + kLenSize;
    out.Signature.assign(sig, sig + s);
    const auto* cert = b.data() + certLenAt + kLenSize;
    out.Certificate.assign(cert, cert + c);
    return true;
}

// Text is hashed as Windows-1250 bytes, where every character the code page lacks is the same
// "?": a signature over such text would also cover any other text of the same length. Such a
// record is refused rather than signed for what the signature cannot tell apart.
void CheckSignableText(const std::vector<TField*>& aFields) {
    for (const TField* f : aFields) {
        if (f->DataType() != ftString || f->IsNull()) continue;
        const std::string text = f->AsString();
        if (codepage::FromWin1250(codepage::ToWin1250(text)) != text)
            throw Exception(std::string(kSignError) + ": pole " + f->FieldName() +
                            " obsahuje znaky mimo kódovou stránku Windows-1250, které podpis nepokryje");
    }
}

[[noreturn]] void RaiseNoTarget(const char* aWhat) {
    throw Exception(std::string(aWhat) + ": " + kNoTarget);
}

bool FileExists(const std::string& aPath) {
    struct stat st {};
    return !aPath.empty() && ::stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string BytesToHex(const void* aBuf, std::size_t aSize) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const std::uint8_t*>(aBuf);
    std::string out;
    out.reserve(aSize * 3);
    for (std::size_t i = 0; i < aSize; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        out += ' ';
    }
    return out;
}

const char* TOVQuery::RecSignatureStateName(TRecSignatureState aState) {
    switch (aState) {
    case rssOK:
        return "rssOK";
    case rssNotSigned:
        return "rssNotSigned";
    case rssSignatureDamaged:
        return "rssSignatureDamaged";
    case rssDataChanged:
        return "rssDataChanged";
    case rssSignatureInvalid:
        return "rssSignatureInvalid";
    case rssCertificateInvalid:
        return "rssCertificateInvalid";
    case rssRecordChanging:
        return "rssRecordChanging";
    }
    return "?";
}

TField* TOVQuery::GetSignTargetField() {
    if (!FSignTargetField && !FSignTargetFieldName.empty())
        FSignTargetField = FindField(FSignTargetFieldName);
    return FSignTargetField;
}

const std::vector<TField*>& TOVQuery::GetSignSourceFields() {
    if (!FSignSourceFields) {
        auto list = std::make_unique<std::vector<TField*>>();
        const std::string target = utf8::Upper(FSignTargetFieldName);
        std::vector<std::string> excluded;
        for (const auto& n : FSignExcludedFieldNames)
            excluded.push_back(utf8::Upper(n));
        for (int i = 0; i < FieldCount(); ++i) {
            TField& f = Fields(i);
            if (f.FieldKind() != fkData) continue;
            const std::string name = utf8::Upper(f.FieldName());
            if (name == target || std::find(excluded.begin(), excluded.end(), name) != excluded.end())
                continue;
            list->push_back(&f);
        }
        FSignSourceFields = std::move(list);
        FHashBuffer.assign(coHashBufferSize, 0);
    }
    return *FSignSourceFields;
}

void TOVQuery::HashData(TCryptHash& aHash, TField& aField) {
    // Null adds nothing: no marker, no length.
    if (aField.IsNull()) return;
    std::size_t span = 0;
    switch (aField.DataType()) {
    case ftSmallint:
    case ftWord:
    case ftBoolean:
        span = 2;
        break;
    case ftInteger:
    case ftDate:
    case ftTime:
    case ftAutoInc:
        span = 4;
        break;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime:
    case ftLargeint:
        span = 8;
        break;
    case ftString: {
        // Text is hashed in the suite's 8-bit code page, the whole value up to its first zero.
        const std::string bytes = codepage::ToWin1250(aField.AsString());
        aHash.Hash(bytes.data(), std::strlen(bytes.c_str()));
        return;
    }
    case ftBytes:
    case ftVarBytes:
    case ftTypedBinary:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftFMTBcd:
    case ftFixedWideChar:
        span = static_cast<std::size_t>(std::max(aField.Size(), 0));
        break;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo: {
        if (FHashBuffer.size() < coHashBufferSize) FHashBuffer.assign(coHashBufferSize, 0);
        auto stream = CreateBlobStream(aField, bmRead);
        for (;;) {
            const std::size_t n = stream->Read(FHashBuffer.data(), coHashBufferSize);
            if (n == 0) break;
            aHash.Hash(FHashBuffer.data(), n);
            if (n < coHashBufferSize) break;
        }
        return;
    }
    default: {
        char msg[512];
        std::snprintf(msg, sizeof msg, "Datový typ pole %s (%d) není podporován", aField.FieldName().c_str(),
                      static_cast<int>(aField.DataType()));
        throw Exception(msg);
    }
    }
    // The span is zeroed first, so a short value never carries bytes of an earlier record.
    if (FHashBuffer.size() < std::max(span, coHashBufferSize))
        FHashBuffer.assign(std::max(span, coHashBufferSize), 0);
    std::fill(FHashBuffer.begin(), FHashBuffer.begin() + static_cast<std::ptrdiff_t>(span), 0);
    if (GetFieldData(aField, FHashBuffer.data(), span)) aHash.Hash(FHashBuffer.data(), span);
}

std::unique_ptr<TMD5Hash> TOVQuery::GetHash(TCertificate& aCertificate) {
    auto hash = std::make_unique<TMD5Hash>(aCertificate);
    for (TField* f : GetSignSourceFields())
        HashData(*hash, *f);
    const TCryptBytes& value = hash->Content();
    if (DebugEnabled()) DebugOutput("Hash záznamu: " + BytesToHex(value.data(), value.size()));
    return hash;
}

void TOVQuery::DoSignRecord(TCertificate& aCertificate) {
    TField* target = GetSignTargetField();
    if (!target) RaiseNoTarget(kSignError);
    const bool wasEditing = State() == dsEdit || State() == dsInsert;
    // Signing edits the current record; without one it would post a new row holding only a
    // signature.
    if (!wasEditing && (!Active() || IsEmpty())) throw Exception(std::string(kSignError) + ": " + kNoRecord);
    CheckSignableText(GetSignSourceFields());
    try {
        auto hash = GetHash(aCertificate);
        const TCryptBytes signature = hash->Sign();
        const TCryptBytes cert = aCertificate.CertEncoded();
        if (DebugEnabled())
            DebugOutput("Podpis záznamu (" + std::to_string(signature.size()) + " B, certifikát " +
                        aCertificate.Name() + "): " + BytesToHex(signature.data(), signature.size()));
        if (!wasEditing) Edit();
        TBytes block;
        block.reserve(kHeadSize + 2 * kLenSize + signature.size() + cert.size());
        const double now = Now().Value;
        const auto* t = reinterpret_cast<const std::uint8_t*>(&now);
        block.insert(block.end(), t, t + kTimeSize);
        const TCryptBytes& value = hash->Content();
        block.insert(block.end(), value.begin(), value.begin() + coHashSize);
        PutU32(block, static_cast<std::uint32_t>(signature.size()));
        block.insert(block.end(), signature.begin(), signature.end());
        PutU32(block, static_cast<std::uint32_t>(cert.size()));
        block.insert(block.end(), cert.begin(), cert.end());
        {
            auto stream = CreateBlobStream(*target, bmWrite);
            stream->Write(block.data(), block.size());
            // The block must be in the record before it is posted.
            stream->Flush();
        }
        if (!wasEditing) Post();
        DebugOutput("Záznam podepsán");
    } catch (...) {
        // A failed post leaves the record as it was: unsigned.
        if (!wasEditing && State() == dsEdit) Cancel();
        throw;
    }
}

void TOVQuery::SignRecord(const std::string& aCertName, const std::string& aPassStore) {
    if (!GetSignTargetField()) RaiseNoTarget(kSignError);
    TCertificate cert;
    if (FileExists(aCertName)) {
        DebugOutput("Podpis záznamu certifikátem ze souboru " + aCertName);
        cert.Open(aCertName, aPassStore);
        DoSignRecord(cert);
        return;
    }
    TCertSystemStore store;
    store.SetStoreName(aPassStore.empty() ? "MY" : aPassStore);
    auto found = store.GetCertificateByName(aCertName);
    DebugOutput("Podpis záznamu certifikátem " + found->Name() + " z uložiště " + store.StoreName());
    DoSignRecord(*found);
}

void TOVQuery::SignRecord(const std::vector<std::uint8_t>& aCertHash, const std::string& aStoreName) {
    if (!GetSignTargetField()) RaiseNoTarget(kSignError);
    TCertSystemStore store;
    if (!aStoreName.empty()) store.SetStoreName(aStoreName);
    auto found = store.GetCertificateByHash(aCertHash);
    DebugOutput("Podpis záznamu certifikátem " + found->Name() + " z uložiště " + store.StoreName());
    DoSignRecord(*found);
}

void TOVQuery::SignRecord(TCertificate& cert) {
    DoSignRecord(cert);
}

TOVQuery::TRecSignatureState TOVQuery::ReadSignatureField(std::optional<TBytes>& aData) {
    TField* target = GetSignTargetField();
    if (!target) RaiseNoTarget(kVerifyError);
    if (State() == dsEdit || State() == dsInsert || State() == dsSetKey) return rssRecordChanging;
    aData = GetFieldData(*target);
    return aData && !aData->empty() ? rssOK : rssNotSigned;
}

TOVQuery::TRecSignatureState TOVQuery::VerifyRecordSignature() {
    std::optional<TBytes> data;
    if (const auto early = ReadSignatureField(data); early != rssOK) return early;
    TSignatureBlock block;
    if (!ParseBlock(*data, block)) return rssSignatureDamaged;
    TCertificate cert;
    cert.Open(block.Certificate);
    auto hash = GetHash(cert);
    if (!hash->CompareValue(TCryptBytes(block.Hash, block.Hash + coHashSize))) return rssDataChanged;
    if (!hash->Verify(block.Signature)) return rssSignatureInvalid;
    const double now = Now().Value;
    if (now < cert.NotBefore() || now > cert.NotAfter()) return rssCertificateInvalid;
    return rssOK;
}

TOVQuery::TRecSignatureState TOVQuery::GetRecordSignatureTimeStamp(TDateTime& aTimeStamp) {
    std::optional<TBytes> data;
    if (const auto early = ReadSignatureField(data); early != rssOK) return early;
    // A block whose lengths do not add up holds no time to trust either.
    TSignatureBlock block;
    if (!ParseBlock(*data, block)) return rssSignatureDamaged;
    aTimeStamp.Value = block.Time;
    return rssOK;
}

TOVQuery::TRecSignatureState
TOVQuery::GetRecordSignatureCertificate(std::unique_ptr<TCertificate>& aCertificate) {
    std::optional<TBytes> data;
    if (const auto early = ReadSignatureField(data); early != rssOK) return early;
    TSignatureBlock block;
    if (!ParseBlock(*data, block)) return rssSignatureDamaged;
    auto cert = std::make_unique<TCertificate>();
    cert->Open(block.Certificate);
    aCertificate = std::move(cert);
    return rssOK;
}

} // namespace ostrolen
