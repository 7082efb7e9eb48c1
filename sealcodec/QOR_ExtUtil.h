// Small pieces shared by the extension, policy and file classes: identifier arc arrays, integers
// under implicit tags, owned texts. Internal to the library.
#pragma once

#include "sealcodec/QOR_Der.h"
#include "sealcodec/QOR_Helpers.h"

#include <cstddef>

namespace qor {

// Number of arcs of a 12-place array: 12 less the trailing -1 places.
long ArcCount(const long* arcs);
// Fills the 12 places with -1.
void ArcsClear(long* arcs);
// Appends the OBJECT IDENTIFIER of the arcs (up to the first negative one); -5 without arcs, -1.
long AppendOidArcs(const long* arcs, der::Out& out);
// The arcs of an OBJECT IDENTIFIER element into 12 places; the arc count, or -1.
long OidElemToArcs(const der::Elem& e, long* arcs);
// Compares an OBJECT IDENTIFIER element's content with the DER content of a known identifier.
bool OidIs(const der::Elem& e, const unsigned char* oid, size_t len);
// The content of an INTEGER, whatever its tag, as a value: one to four bytes of two's complement;
// a longer content gives -1 as the value (as the INTEGER helper does). False for no content.
bool ContentToLong(const der::Elem& e, long* value);
// An INTEGER of the value whose tag byte is replaced by the given one.
void AppendTaggedInteger(der::Out& out, unsigned char tag, long value);
// An owned, zero-terminated copy of n bytes (malloc); null when memory runs out.
char* TextDup(const unsigned char* data, size_t n);
char* TextDup(const char* text);

}  // namespace qor
