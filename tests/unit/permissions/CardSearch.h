// Reads a guide card the way a person would: its texts in reading order,
// and its buttons by label.
#pragma once

#include <string>
#include <vector>

#include "platform/Ui.h"

namespace vellora::test {

inline std::string textOf(const CardNode& node) {
  std::string s;
  for (const auto& run : node.runs) s += run.text;
  return s;
}

inline void collectTexts(const CardNode& node, std::vector<std::string>& out) {
  if (node.kind == CardNode::Kind::text || node.kind == CardNode::Kind::pushButton ||
      node.kind == CardNode::Kind::prominentButton)
    out.push_back(textOf(node));
  for (const auto& child : node.children) collectTexts(child, out);
}

inline std::vector<std::string> texts(const CardNode& card) {
  std::vector<std::string> out;
  collectTexts(card, out);
  return out;
}

template <typename Match>
const CardNode* findNode(const CardNode& node, Match match) {
  if (match(node)) return &node;
  for (const auto& child : node.children)
    if (const CardNode* found = findNode(child, match)) return found;
  return nullptr;
}

inline const CardNode* button(const CardNode& card, const std::string& label) {
  return findNode(card, [&](const CardNode& n) {
    return (n.kind == CardNode::Kind::pushButton || n.kind == CardNode::Kind::prominentButton) && textOf(n) == label;
  });
}

}  // namespace vellora::test
