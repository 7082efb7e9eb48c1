/*
 * Converts distinguished names between DER and two forms in memory: a record with ten fixed slots
 * (C_QOR_RDNSequence) and comma-separated text such as CN=Bob,C=CN (C_QOR_DN_STRING). Both
 * decoders check the whole structure with IsName and then collect the attributes through
 * ForEachAttribute. The text class keeps its items in dnText in the reverse of DER order, so
 * Encode and Decode each pass the text through TurnDN. OrderDN may also sort the items by a key
 * table, and it rewrites dnText itself when Encode or Get_DN_String runs. Text is cut and rebuilt
 * by SplitItems and JoinItems, whose exact round trip lets the in-place edits keep the length.
 */
#include "sealcodec/C_QOR_DN.h"

#include "sealcodec/QOR_Records.h"

#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qor::der;
using qor::Out;

namespace {

constexpr long kMaxItem = 511;        // characters of one text item
// UCS-2 takes two bytes a character, so this allows 128 characters.
constexpr long kMaxBmpValue = 256;    // bytes of a BMPString value made from text
constexpr long kMaxTextValue = 256;   // bytes of one decoded value in the text
constexpr size_t kMaxAddItem = 255;   // characters of an item made by Add_DN_Item
constexpr size_t kMaxKeyLetters = 15;

// True when the bytes start with the DER of a Name: SEQUENCE OF non-empty SET OF SEQUENCE
// { OBJECT IDENTIFIER, value }. Checked here rather than by the ASN.1 library, whose name parser
// refuses the empty OCTET STRING values that these classes write.
bool IsName(const unsigned char* der, long len, Elem& e)
{
    // On success e describes the outer SEQUENCE, ready for ForEachAttribute. An empty SEQUENCE
    // passes as a name without attributes.
    if (!ReadHeader(der, len, e) || e.tag != kSequence) return false;
    Reader rdns(e.content, e.contentLen);
    Elem set, atv, oid, value;
    while (!rdns.atEnd()) {
        if (!rdns.next(0x31, set) || set.contentLen == 0) return false;
        Reader atvs(set.content, set.contentLen);
        while (!atvs.atEnd()) {
            if (!atvs.next(kSequence, atv)) return false;
            Reader parts(atv.content, atv.contentLen);
            // Exactly two parts are required: a non-empty OID and one value of whatever tag. A
            // third element fails the atEnd test.
            if (!parts.next(kOid, oid) || oid.contentLen == 0 || !parts.next(value) || !parts.atEnd())
                return false;
        }
    }
    return true;
}

// Walks the AttributeTypeAndValue elements of a Name in DER order (RDN boundaries ignored).
template <typename F>
long ForEachAttribute(const Elem& name, F take)
{
    Reader rdns(name.content, name.contentLen);
    Elem set, atv;
    while (!rdns.atEnd()) {
        if (!rdns.next(0x31, set)) return QOR_ERR_DER;
        Reader atvs(set.content, set.contentLen);
        while (!atvs.atEnd()) {
            if (!atvs.next(kSequence, atv)) return QOR_ERR_DER;
            // The first result other than QOR_OK ends the walk and is handed back. Attributes
            // passed to take before that have already had their effect.
            long rc = take(atv);
            if (rc != QOR_OK) return rc;
        }
    }
    return QOR_OK;
}

// There is no escape for a comma, so one inside a value splits the item. Empty items are kept:
// "a,,b" gives three items, "a," gives "a" and an empty one, and an empty text gives a single
// empty item.
std::vector<std::string> SplitItems(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// Undoes SplitItems exactly. The same items in another order give a text of the same length, which
// TurnDN and OrderDN rely on when they write back in place.
std::string JoinItems(const std::vector<std::string>& items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

// Where the key of an item starts: spaces before the key belong to the item but are passed over.
size_t KeyStart(const std::string& item)
{
    // For an item of spaces alone the result is its size, which std::string::compare still accepts
    // as a start position.
    size_t i = 0;
    while (i < item.size() && item[i] == ' ') ++i;
    return i;
}

struct TextKey {
    const char* upper;
    const char* lower;
    int attribute;  // index of the attribute table
};
// The '=' is part of each key, so "C=" cannot match "CN=" and the order of the rows does not
// matter. S and ST share attribute 1.
const TextKey kTextKeys[] = {{"C=", "c=", 0},   {"S=", "s=", 1},   {"ST=", "st=", 1}, {"L=", "l=", 2},
                             {"O=", "o=", 3},   {"OU=", "ou=", 4}, {"CN=", "cn=", 5}, {"E=", "e=", 6}};

// The attribute of a text item and where its value starts; -1 when the item starts with no key.
int RecognizeItem(const std::string& item, size_t* valueAt)
{
    // For " CN=Bob" the key starts at 1 and is 3 long, so valueAt becomes 4 and the result is 5.
    // Keys match in all upper or all lower case: "Cn=" is not recognized, nor is "CN =" with a
    // space before the sign. When the result is -1, valueAt is left unset.
    size_t at = KeyStart(item);
    for (const TextKey& k : kTextKeys) {
        for (const char* key : {k.upper, k.lower}) {
            size_t n = strlen(key);
            if (item.compare(at, n, key) == 0) {
                *valueAt = at + n;
                return k.attribute;
            }
        }
    }
    return -1;
}

// One RDN of a text item: BMPString for text with GBK characters (an empty OCTET STRING when
// nothing converts), IA5String for E, PrintableString for the others.
bool AppendTextAttribute(int attribute, const std::string& value, Out& name)
{
    const qor::DnAttribute& a = qor::DnAttributeAt(attribute);
    Out atv = Wrap(kOid, Out(a.oid, a.oid + a.oidLen));
    bool high = false;
    // One byte of 0x80 or above is enough to send the whole value through the GBK conversion, its
    // ASCII characters included.
    for (unsigned char c : value) high = high || c >= 0x80;
    if (high) {
        long n = 0;
        // The first call has no output buffer and only asks for the length, so the limit is
        // checked before anything is allocated.
        if (GbkToUcs2Be(value.c_str(), nullptr, &n) != QOR_OK) return false;
        if (n > kMaxBmpValue) return false;
        Out ucs(static_cast<size_t>(n));
        long m = n;
        if (n > 0) GbkToUcs2Be(value.c_str(), ucs.data(), &m);
        qor::AppendWrapped(atv, n > 0 ? 0x1E : kOctetString, ucs);
    } else {
        qor::AppendWrapped(atv, attribute == 6 ? kIa5String : 0x13, Out(value.begin(), value.end()));
    }
    // Each item gets a SET of its own, so names made from text have no RDN with several
    // attributes.
    qor::AppendWrapped(name, 0x31, Wrap(kSequence, atv));
    return true;
}

}  // namespace

// ---- C_QOR_RDNSequence ------------------------------------------------------------------------

C_QOR_RDNSequence::C_QOR_RDNSequence() : record(nullptr) {}
C_QOR_RDNSequence::C_QOR_RDNSequence(const C_QOR_RDNSequence& o) : record(DnRecordDup(o.record)) {}

C_QOR_RDNSequence& C_QOR_RDNSequence::operator=(const C_QOR_RDNSequence& o)
{
    // The record is freed before the source is duplicated, so assigning an object to itself has to
    // be caught first.
    if (this != &o) {
        DnRecordFree(record);
        record = DnRecordDup(o.record);
    }
    return *this;
}

C_QOR_RDNSequence::~C_QOR_RDNSequence() { DnRecordFree(record); }

long C_QOR_RDNSequence::SetSlot(int slot, const nameofdn_struct* name)
{
    // The record is made on first use, and also for a null name, which otherwise changes nothing:
    // a slot that is already filled keeps its value.
    if (!record && !(record = DnRecordNew())) return QOR_ERR_MEMORY;
    if (!name) return QOR_OK;
    nameofdn_struct** s = qor::DnSlot(record, slot);
    if (!*s && !(*s = static_cast<nameofdn_struct*>(calloc(1, sizeof(nameofdn_struct))))) return QOR_ERR_MEMORY;
    (*s)->type = name->type;
    // A longer value is cut without an error, and the bytes beyond the cut are dropped.
    size_t n = strnlen(name->value, QOR_DN_VALUE_SIZE - 1);  // 127 bytes and the NUL at most
    memcpy((*s)->value, name->value, n);
    (*s)->value[n] = 0;
    return QOR_OK;
}

// The returned entry still belongs to the record. Setting the same slot again overwrites it in
// place, and Decode or an assignment frees the record, so callers should not keep the pointer
// across those calls.
nameofdn_struct* C_QOR_RDNSequence::GetSlot(int slot) { return record ? *qor::DnSlot(record, slot) : nullptr; }

// The slot number is also the place in the DER, since Encode walks 0 to 9 from C to E. It has to
// agree between setter, getter and qor::DnSlot; the four OU slots are 4 to 7.
long C_QOR_RDNSequence::Set_C_Name(nameofdn_struct* n) { return SetSlot(0, n); }
long C_QOR_RDNSequence::Set_S_Name(nameofdn_struct* n) { return SetSlot(1, n); }
long C_QOR_RDNSequence::Set_L_Name(nameofdn_struct* n) { return SetSlot(2, n); }
long C_QOR_RDNSequence::Set_O_Name(nameofdn_struct* n) { return SetSlot(3, n); }
long C_QOR_RDNSequence::Set_OU1_Name(nameofdn_struct* n) { return SetSlot(4, n); }
long C_QOR_RDNSequence::Set_OU2_Name(nameofdn_struct* n) { return SetSlot(5, n); }
long C_QOR_RDNSequence::Set_OU3_Name(nameofdn_struct* n) { return SetSlot(6, n); }
long C_QOR_RDNSequence::Set_OU4_Name(nameofdn_struct* n) { return SetSlot(7, n); }
long C_QOR_RDNSequence::Set_CN_Name(nameofdn_struct* n) { return SetSlot(8, n); }
long C_QOR_RDNSequence::Set_E_Name(nameofdn_struct* n) { return SetSlot(9, n); }
nameofdn_struct* C_QOR_RDNSequence::Get_C_Name() { return GetSlot(0); }
nameofdn_struct* C_QOR_RDNSequence::Get_S_Name() { return GetSlot(1); }
nameofdn_struct* C_QOR_RDNSequence::Get_L_Name() { return GetSlot(2); }
nameofdn_struct* C_QOR_RDNSequence::Get_O_Name() { return GetSlot(3); }
nameofdn_struct* C_QOR_RDNSequence::Get_OU1_Name() { return GetSlot(4); }
nameofdn_struct* C_QOR_RDNSequence::Get_OU2_Name() { return GetSlot(5); }
nameofdn_struct* C_QOR_RDNSequence::Get_OU3_Name() { return GetSlot(6); }
nameofdn_struct* C_QOR_RDNSequence::Get_OU4_Name() { return GetSlot(7); }
nameofdn_struct* C_QOR_RDNSequence::Get_CN_Name() { return GetSlot(8); }
nameofdn_struct* C_QOR_RDNSequence::Get_E_Name() { return GetSlot(9); }

long C_QOR_RDNSequence::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        // Without a record, or with every slot empty, the loop adds nothing and the result is an
        // empty SEQUENCE.
        Out name;
        if (record)
            for (int slot = 0; slot < 10; ++slot)
                if (nameofdn_struct* v = *qor::DnSlot(record, slot)) qor::AppendDnSlotAttribute(slot, v, name);
        return Emit(Wrap(kSequence, name), out);
    });
}

long C_QOR_RDNSequence::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        // The old record goes before the input is looked at. Null or empty input therefore resets
        // the object and succeeds, while malformed input leaves an empty record.
        record = DnRecordFree(record);
        if (!(record = DnRecordNew())) return QOR_ERR_MEMORY;
        if (!der || len <= 0) return QOR_OK;
        Elem name;
        if (!IsName(der, len, name)) return QOR_ERR_DER;
        long rc = ForEachAttribute(name, [&](const Elem& atv) { return qor::DnRecordTakeAttribute(record, atv); });
        return rc == QOR_OK ? QOR_OK : QOR_ERR_DER;
    });
}

// ---- C_QOR_DN_STRING --------------------------------------------------------------------------

C_QOR_DN_STRING::C_QOR_DN_STRING()
    : itemCount(0), dnText{}, baseDN(nullptr), outputText(nullptr), orderTable(nullptr), orderCount(0),
      orderOn(0)
{
    // A writable array because GetOrder takes a plain char pointer. The table is filled here but
    // not applied until Set_DN_Order turns ordering on.
    char list[] = "CN,OU,O,L,S,ST,C,E";
    GetOrder(list);
}

C_QOR_DN_STRING::C_QOR_DN_STRING(const C_QOR_DN_STRING& o)
    : itemCount(0), dnText{}, baseDN(nullptr), outputText(nullptr), orderTable(nullptr), orderCount(0),
      orderOn(0)
{
    CopyFrom(o);
}

C_QOR_DN_STRING& C_QOR_DN_STRING::operator=(const C_QOR_DN_STRING& o)
{
    if (this != &o) {
        Release();
        CopyFrom(o);
    }
    return *this;
}

C_QOR_DN_STRING::~C_QOR_DN_STRING() { Release(); }

void C_QOR_DN_STRING::Release()
{
    free(baseDN);
    free(outputText);
    free(orderTable);
    // The pointers and the count are reset together because CopyFrom overwrites them without
    // freeing, and leaves the table null when there is none to copy.
    baseDN = outputText = nullptr;
    orderTable = nullptr;
    orderCount = 0;
}

void C_QOR_DN_STRING::CopyFrom(const C_QOR_DN_STRING& o)
{
    itemCount = o.itemCount;
    memcpy(dnText, o.dnText, sizeof dnText);
    baseDN = o.baseDN ? strdup(o.baseDN) : nullptr;
    outputText = o.outputText ? strdup(o.outputText) : nullptr;
    if (o.orderTable && o.orderCount > 0) {
        size_t bytes = sizeof(*orderTable) * static_cast<size_t>(o.orderCount);
        orderTable = static_cast<char(*)[QOR_DN_ORDER_ENTRY]>(malloc(bytes));
        if (orderTable) {
            memcpy(orderTable, o.orderTable, bytes);
            // Set only once the table exists: OrderDN loops up to orderCount without testing the
            // pointer.
            orderCount = o.orderCount;
        }
    }
    orderOn = o.orderOn;
}

long C_QOR_DN_STRING::Set_DN_String(char* text)
{
    if (!text || strlen(text) > QOR_DN_TEXT_MAX) return QOR_ERR_PARAM;
    // The item count is not updated here; Encode and Decode set it anew.
    strcpy(dnText, text);
    return QOR_OK;
}

long C_QOR_DN_STRING::Set_BaseDN(char* text)
{
    char* copy = nullptr;
    // The copy comes first, so a failed allocation keeps the old base DN. A null text removes it.
    if (text && !(copy = strdup(text))) return QOR_ERR_MEMORY;
    free(baseDN);
    baseDN = copy;
    return QOR_OK;
}

long C_QOR_DN_STRING::Set_DN_Order(int on, char* list)
{
    // The switch is stored even when the list is then refused. A null list changes the switch
    // alone and keeps the table.
    orderOn = on;
    return list ? GetOrder(list) : QOR_OK;
}

long C_QOR_DN_STRING::TurnDN(char* text)
{
    return qor::NoThrow([&]() -> long {
        // Reverses the items in place: "CN=Bob,OU=Dev,C=CN" becomes "C=CN,OU=Dev,CN=Bob". A text
        // without a comma has one item at most and needs no work.
        if (!text || !strchr(text, ',')) return QOR_OK;
        std::vector<std::string> items = SplitItems(text);
        std::vector<std::string> reversed(items.rbegin(), items.rend());
        std::string out = JoinItems(reversed);
        memcpy(text, out.data(), out.size());  // same length as before
        return QOR_OK;
    }, QOR_ERR_DER);
}

long C_QOR_DN_STRING::GetOrder(char* list)
{
    return qor::NoThrow([&]() -> long {
        if (!list) return QOR_ERR_DER;
        std::vector<std::string> tokens = SplitItems(list);
        // The 2 leaves room for the added '=' and the NUL. Tokens are not trimmed: "CN, OU" stores
        // " OU=", which matches no item because OrderDN compares after the leading spaces.
        for (const std::string& t : tokens)
            if (t.size() > QOR_DN_ORDER_ENTRY - 2) return QOR_ERR_DER;  // the old table stays
        auto* table = static_cast<char(*)[QOR_DN_ORDER_ENTRY]>(calloc(tokens.size(), sizeof(*orderTable)));
        if (!table) return QOR_ERR_DER;
        for (size_t i = 0; i < tokens.size(); ++i) snprintf(table[i], QOR_DN_ORDER_ENTRY, "%s=", tokens[i].c_str());
        free(orderTable);
        orderTable = table;
        orderCount = static_cast<long>(tokens.size());
        return QOR_OK;
    }, QOR_ERR_DER);
}

// Puts the items whose key starts them in the order of the table; items that no entry names
// follow in their own order. Every item is kept exactly once.
long C_QOR_DN_STRING::OrderDN(char* text, long len, long reverse)
{
    return qor::NoThrow([&]() -> long {
        if (!orderOn || !text) return QOR_OK;
        long textLen = static_cast<long>(strlen(text));
        // A len of 0 or less, or beyond the text, means the whole text. A smaller one cuts the
        // ordered result to that many bytes.
        if (len <= 0 || len > textLen) len = textLen;
        std::vector<std::string> items = SplitItems(text);
        std::vector<bool> taken(items.size(), false);
        std::vector<std::string> ordered;
        for (long k = 0; k < orderCount; ++k) {
            // With a nonzero reverse the table is read from its last entry to its first.
            const char* key = orderTable[reverse ? orderCount - 1 - k : k];
            size_t n = strlen(key);
            for (size_t i = 0; i < items.size(); ++i) {
                // With the default table "C=CN,O=X,CN=Bob" becomes "CN=Bob,O=X,C=CN". Items that
                // share a key keep their relative order, and taken stops a key listed twice from
                // adding an item again. The comparison is case-sensitive, so "cn=" items go to the
                // tail under an upper-case table.
                if (taken[i] || items[i].compare(KeyStart(items[i]), n, key) != 0) continue;
                ordered.push_back(items[i]);
                taken[i] = true;
            }
        }
        for (size_t i = 0; i < items.size(); ++i)
            if (!taken[i]) ordered.push_back(items[i]);
        std::string out = JoinItems(ordered);
        memcpy(text, out.data(), static_cast<size_t>(len));
        text[len] = 0;
        return QOR_OK;
    }, QOR_ERR_DER);
}

long C_QOR_DN_STRING::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        if (OrderDN(dnText, 0, 0) != QOR_OK) return 0;
        std::string work = dnText;
        if (baseDN) {
            // The base DN goes at the end of the text, so after TurnDN its items come first in the
            // DER. It is not sorted by the table. With an empty dnText the comma only yields an
            // empty item, which the loop skips.
            work += ',';
            work += baseDN;
        }
        TurnDN(work.data());
        itemCount = 0;
        Out name;
        for (const std::string& item : SplitItems(work)) {
            if (static_cast<long>(item.size()) > kMaxItem) return 0;
            size_t valueAt = 0;
            int attribute = RecognizeItem(item, &valueAt);
            if (attribute < 0) continue;  // not an item of the table: skipped whole
            if (!AppendTextAttribute(attribute, item.substr(valueAt), name)) return 0;
            // Counts the items written, those of the base DN included.
            ++itemCount;
        }
        return Emit(Wrap(kSequence, name), out);
    }, 0);
}

long C_QOR_DN_STRING::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        // Unlike C_QOR_RDNSequence::Decode, empty input leaves the object as it was.
        if (!der || len <= 0) return QOR_OK;
        Elem name;
        if (!IsName(der, len, name)) return QOR_ERR_DER;
        std::string text;
        long count = 0;
        long rc = ForEachAttribute(name, [&](const Elem& atv) -> long {
            Reader r(atv.content, atv.contentLen);
            Elem oid, value;
            if (!r.next(kOid, oid) || !r.next(value)) return QOR_ERR_DER;
            // Attributes outside the table are counted too but add no text, so itemCount can
            // exceed the number of items in dnText. Get_DN_Item checks against both for this
            // reason.
            ++count;
            int attribute = qor::DnAttributeIndex(oid.content, oid.contentLen);
            if (attribute < 0) return QOR_OK;
            std::string v;
            if (value.tag == 0x1E) {
                if (value.contentLen > 0) {
                    long n = 0;
                    if (Ucs2BeToGbk(value.content, value.contentLen, nullptr, &n) != QOR_OK) return QOR_ERR_DER;
                    v.resize(static_cast<size_t>(n));
                    if (n > 0) Ucs2BeToGbk(value.content, value.contentLen, reinterpret_cast<unsigned char*>(v.data()), &n);
                }
            } else {
                // Values that are not BMPString are taken over byte for byte, whatever their tag.
                v.assign(reinterpret_cast<const char*>(value.content), static_cast<size_t>(value.contentLen));
            }
            if (static_cast<long>(v.size()) > kMaxTextValue) return QOR_ERR_DER;
            text += qor::DnAttributeAt(attribute).key;
            text += '=';
            text += v;
            text += ',';
            return QOR_OK;
        });
        if (rc != QOR_OK) return QOR_ERR_DER;
        // Each attribute added a comma after itself, so the last one is dropped.
        if (!text.empty()) text.pop_back();
        // The object holds 512 characters of text.
        if (text.size() > QOR_DN_TEXT_MAX) return QOR_ERR_DER;
        // dnText and itemCount change only here, after the last check, so a refused name leaves
        // the earlier text in place. The text is still in DER order until TurnDN reverses it.
        memcpy(dnText, text.c_str(), text.size() + 1);
        itemCount = count;
        TurnDN(dnText);
        return QOR_OK;
    });
}

char* C_QOR_DN_STRING::Get_DN_String()
{
    // Sorts dnText itself, so the new order lasts beyond this call.
    OrderDN(dnText, 0, 0);
    try {
        std::string out = dnText;
        if (baseDN) {
            out += ',';
            out += baseDN;
        }
        char* copy = strdup(out.c_str());
        if (!copy) return nullptr;
        // The result belongs to the object and lasts until the next successful call, an assignment
        // or destruction; the caller must not free it.
        free(outputText);
        outputText = copy;
        return outputText;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

long C_QOR_DN_STRING::Get_DN_ItemCount() { return itemCount; }

long C_QOR_DN_STRING::Add_DN_Item(char* type, char* value)
{
    return qor::NoThrow([&]() -> long {
        if (!type || !value) return QOR_ERR_DER;
        std::string key;
        for (const char* p = type; *p; ++p) {
            char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
            // The key only serves the checks below; the item keeps type as it was passed. Other
            // letters are dropped, so "st" becomes "S" and is accepted as S.
            if (strchr("CELNOSU", c) && c) key += c;
        }
        if (key.size() > kMaxKeyLetters) return QOR_ERR_DER;
        // A count of 0 starts a new text and discards what dnText held.
        if (itemCount == 0) dnText[0] = 0;
        if (dnText[0]) {
            static const char* const kAllowed[] = {"C", "CN", "O", "OU", "S", "L", "E"};
            bool ok = false;
            for (const char* a : kAllowed) ok = ok || key == a;
            if (!ok) return QOR_ERR_DER;
        }
        std::string item = std::string(type) + "=" + value;
        if (item.size() > kMaxAddItem) return QOR_ERR_DER;
        size_t used = strlen(dnText);
        // The extra 1 is the separating comma. Adding "O=X" to "C=CN" gives 4 + 4 = 8 characters.
        size_t add = item.size() + (itemCount == 0 ? 0 : 1);
        if (used + add > QOR_DN_TEXT_MAX) return QOR_ERR_DER;
        if (itemCount != 0) dnText[used++] = ',';
        memcpy(dnText + used, item.c_str(), item.size() + 1);
        ++itemCount;
        return QOR_OK;
    }, QOR_ERR_DER);
}

long C_QOR_DN_STRING::Get_DN_Item(long n, char* type, char* value)
{
    return qor::NoThrow([&]() -> long {
        // An n outside 1 to itemCount still returns QOR_OK but writes neither buffer, so callers
        // have to bound n by Get_DN_ItemCount.
        if (!dnText[0] || n < 1 || n > itemCount) return QOR_OK;
        if (!type || !value) return QOR_ERR_DER;
        std::vector<std::string> items = SplitItems(dnText);
        if (!items.empty() && items.back().empty()) items.pop_back();  // a text that ends in a comma
        if (n > static_cast<long>(items.size())) return QOR_ERR_DER;
        const std::string& item = items[static_cast<size_t>(n - 1)];
        // The first '=' divides the item, so "CN=a=b" gives type "CN" and value "a=b".
        size_t eq = item.find('=');
        if (eq == std::string::npos) return QOR_ERR_DER;
        // No buffer sizes are passed in: the caller must provide room for the key and the value,
        // each with its NUL. Spaces before the key are copied as part of type.
        memcpy(type, item.data(), eq);
        type[eq] = 0;
        std::string v = item.substr(eq + 1);
        memcpy(value, v.c_str(), v.size() + 1);
        return QOR_OK;
    }, QOR_ERR_DER);
}
