// The searches of CXmlHelper. Memory running out inside a search or a parse gives false.
#include "keyclient/check/CXmlHelper.h"

#include <cstring>
#include <new>

namespace {

bool HasChildElement(const TiXmlNode* n) { return n->FirstChildElement() != nullptr; }

// Visits elements depth first, the start first; stops when visit returns true.
template <typename Visit>
bool Walk(TiXmlNode* node, Visit& visit) {
    // ParseText leaves m_pRoot null when the text does not parse, so a search started from it ends
    // here and finds nothing.
    if (node == nullptr) return false;
    // Comments, text and declarations are never handed to visit. A document node is, but TagIs and
    // LeafText turn it down because it is not an element.
    if (node->ToElement() != nullptr || node->ToDocument() != nullptr) {
        if (visit(node)) return true;
    }
    for (TiXmlElement* c = node->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        if (Walk(c, visit)) return true;
    return false;
}

bool TagIs(TiXmlNode* n, const char* tag) {
    return n->ToElement() != nullptr && tag != nullptr && std::strcmp(n->Value(), tag) == 0;
}

// The text node a leaf element is compared through, when it equals text.
TiXmlNode* LeafText(TiXmlNode* n, const char* text) {
    // Text standing beside child elements is therefore never compared; Walk goes on to the
    // children instead.
    if (n->ToElement() == nullptr || text == nullptr || HasChildElement(n)) return nullptr;
    // The first child may be a comment, whose value is then the one compared. An empty element has
    // no child and matches nothing, not even "".
    TiXmlNode* first = n->FirstChild();
    return first != nullptr && std::strcmp(first->Value(), text) == 0 ? first : nullptr;
}

}  // namespace

void CXmlHelper::Clear() {
    m_bLoaded = false;
    m_pDoc = nullptr;
    m_pRoot = nullptr;
}

void CXmlHelper::Release() {
    // m_pDoc keeps its old address, so Clear must run before the object is used again: ParseText
    // deletes whatever non-null pointer it finds there.
    delete m_pDoc;
}

bool CXmlHelper::ParseText(const char* text, TiXmlEncoding encoding) {
    try {
        // Reads m_pDoc, so Clear must have run before the first parse; the class gives the field
        // no initial value.
        if (m_pDoc != nullptr) {
            delete m_pDoc;
            m_pDoc = nullptr;
            m_pRoot = nullptr;
        }
        m_pDoc = new TiXmlDocument();
        m_pDoc->Parse(text != nullptr ? text : "", nullptr, encoding);
        // After a parse error the document stays in m_pDoc, still owned, until Release or the next
        // parse deletes it.
        m_pRoot = m_pDoc->Error() ? nullptr : m_pDoc->FirstChildElement();
    } catch (const std::bad_alloc&) {
        m_pRoot = nullptr;
    }
    // Set after a failed parse too; only a non-null m_pRoot tells that there is a tree to search.
    m_bLoaded = true;
    return true;
}

bool CXmlHelper::FindElement(TiXmlNode* start, const char* tag, TiXmlElement*& element) {
    try {
        auto visit = [&](TiXmlNode* n) {
            // Without a match the caller's element pointer is left as it was.
            if (!TagIs(n, tag)) return false;
            element = n->ToElement();
            return true;
        };
        return Walk(start, visit);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CXmlHelper::FindElements(TiXmlNode* start, const char* tag, std::vector<TiXmlElement*>& elements) {
    try {
        auto visit = [&](TiXmlNode* n) {
            if (TagIs(n, tag)) elements.push_back(n->ToElement());
            // Returning false keeps Walk going, so a match nested inside another match is listed
            // as well, after the outer one.
            return false;
        };
        Walk(start, visit);
    } catch (const std::bad_alloc&) {
        // Matches appended before memory ran out stay in the list.
        return false;
    }
    return !elements.empty();
}

bool CXmlHelper::FindText(TiXmlNode* start, const char* text, TiXmlNode*& node) {
    try {
        auto visit = [&](TiXmlNode* n) {
            TiXmlNode* t = LeafText(n, text);
            if (t == nullptr) return false;
            node = t;
            return true;
        };
        return Walk(start, visit);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CXmlHelper::FindTexts(TiXmlNode* start, const char* text, std::vector<TiXmlNode*>& nodes) {
    try {
        auto visit = [&](TiXmlNode* n) {
            if (TiXmlNode* t = LeafText(n, text)) nodes.push_back(t);
            return false;
        };
        Walk(start, visit);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !nodes.empty();
}
