// What a screen reader meets walking an accessibility tree - each object's role as the desktop's
// accessibility bus names it, its name, its description and the objects under it - and what it
// hears wrong there: an object of no role (a drawing meant to be passed over), a description in
// markup or one that says again what is already read, words of a part read again by the parts it
// is drawn from, a text without words, a text read as a box of other parts. One form for a tree
// read inside the program and for one read over the bus.
#pragma once

#include <string>
#include <vector>

namespace duvela::testing {

struct ReadNode {
    std::string role;
    std::string name;
    std::string description;
    // A window of the program: its title may well be said again inside it.
    bool window = false;
    std::vector<ReadNode> children;
};

namespace reader_detail {

inline bool looksLikeMarkup(const std::string& text) {
    for (const char* mark : {"<qt>", "<br>", "<nobr>", "<p ", "&lt;", "&gt;", "&amp;", "&quot;"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

inline void collectNames(const ReadNode& node, std::vector<std::string>& names) {
    for (const auto& child : node.children) {
        if (!child.name.empty()) names.push_back(child.name);
        collectNames(child, names);
    }
}

inline std::string said(const ReadNode& node) {
    return node.role + " \"" + node.name + "\"";
}

inline void check(const ReadNode& node, std::vector<const ReadNode*>& named,
                  std::vector<std::string>& faults) {
    if (node.role == "invalid") faults.push_back("an object of no role: " + said(node));
    if ((node.role == "label" || node.role == "heading") && node.name.empty())
        faults.push_back("a " + node.role + " without words");
    if (node.role == "filler" && !node.name.empty() && !node.window)
        faults.push_back("a text read as a box of parts: " + said(node));
    if (node.window && node.role == "filler")
        faults.push_back("a window read as a box of parts: " + said(node));
    if (!node.description.empty()) {
        if (looksLikeMarkup(node.description))
            faults.push_back("markup read as the description of " + said(node) + ": " +
                             node.description);
        if (node.description == node.name)
            faults.push_back("the name read again as the description: " + said(node));
        std::vector<std::string> inside;
        collectNames(node, inside);
        for (const auto& name : inside)
            if (name == node.description)
                faults.push_back("the description of " + said(node) +
                                 " read again by a part of it: " + name);
    }
    if (!node.name.empty())
        for (const ReadNode* outer : named)
            if (outer->name.find(node.name) != std::string::npos)
                faults.push_back("the words of " + said(*outer) +
                                 " read again by a part of it: " + said(node));
    // A window's title, a program's name and the desktop's may well be said again inside them.
    const bool names = !node.name.empty() && !node.window && node.role != "application" &&
                       node.role != "desktop frame";
    if (names) named.push_back(&node);
    for (const auto& child : node.children) check(child, named, faults);
    if (names) named.pop_back();
}

}  // namespace reader_detail

namespace reader_detail {

// The named objects in the order a reader reads them.
inline void readingOrder(const ReadNode& node, std::vector<const ReadNode*>& order) {
    if (!node.name.empty()) order.push_back(&node);
    for (const auto& child : node.children) readingOrder(child, order);
}

}  // namespace reader_detail

// The faults a reader hears walking the tree from `root`; none when each part is read once, as
// what it is: a text followed closely by a control of the same words (a title beside the switch
// it names) is heard twice too.
inline std::vector<std::string> readerFaults(const ReadNode& root) {
    std::vector<std::string> faults;
    std::vector<const ReadNode*> named;
    reader_detail::check(root, named, faults);
    std::vector<const ReadNode*> order;
    reader_detail::readingOrder(root, order);
    for (std::size_t i = 0; i < order.size(); ++i)
        for (std::size_t j = i + 1; j < order.size() && j <= i + 3; ++j)
            if (order[i]->role == "label" && order[j]->role != "label" &&
                order[j]->name == order[i]->name && !order[j]->window)
                faults.push_back("the words of " + reader_detail::said(*order[i]) +
                                 " read again just after by " + reader_detail::said(*order[j]));
    return faults;
}

// Every object of the tree, indented by depth: what a failure prints.
inline std::string readOut(const ReadNode& node, int depth = 0) {
    std::string out = std::string(static_cast<std::size_t>(depth) * 2, ' ') + node.role + " \"" +
                      node.name + "\"";
    if (!node.description.empty()) out += " (" + node.description + ")";
    out += "\n";
    for (const auto& child : node.children) out += readOut(child, depth + 1);
    return out;
}

// The first object of the tree whose role and name are these.
inline const ReadNode* findRead(const ReadNode& node, const std::string& role,
                                const std::string& name) {
    if (node.role == role && node.name == name) return &node;
    for (const auto& child : node.children)
        if (const auto* found = findRead(child, role, name)) return found;
    return nullptr;
}

}  // namespace duvela::testing
