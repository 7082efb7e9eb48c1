// keyclient's small class over TinyXML: owns one parsed document and finds the first or every
// element of a tag, or the first or every leaf text equal to a given text, below a node
// (depth first, the node itself first, children in document order; exact comparisons).
#pragma once

#include <tinyxml.h>

#include <vector>

#include "keyclient/check/KeyClientCheckApi.h"

class KEYCLIENTCHECK_API CXmlHelper {
public:
    // Sets loaded off, document and root to none (called right after construction).
    void Clear();
    // Deletes the document when there is one; the fields are not reset.
    void Release();
    // Parses the text (a second parse releases the document before); root is the first child
    // element, or none when the text does not parse. Always true.
    bool ParseText(const char* text, TiXmlEncoding encoding);

    bool FindElement(TiXmlNode* start, const char* tag, TiXmlElement*& element);
    // Appends every match; the list is not emptied first. True when the list is not empty.
    bool FindElements(TiXmlNode* start, const char* tag, std::vector<TiXmlElement*>& elements);
    // A node with child elements is only descended into; one without is compared through its
    // first child node, which is what a match returns.
    bool FindText(TiXmlNode* start, const char* text, TiXmlNode*& node);
    bool FindTexts(TiXmlNode* start, const char* text, std::vector<TiXmlNode*>& nodes);

    bool m_bLoaded;
    TiXmlDocument* m_pDoc;
    TiXmlElement* m_pRoot;
};
