/*
 * Finds the anti-forgery token of a login form in an HTML page. loginFormToken parses the page
 * with the gumbo parser, and a FormWalk then visits every element. It counts the forms whose
 * action and method match and the hidden _csrf inputs inside them, and the counts and the token's
 * length decide the result. Attributes are read only through FormWalk::attribute, which reparses
 * an element's start tag to tell an attribute written once from one written twice, so the walk
 * keeps a view of the whole page text.
 */
#include "identity/form_token.hpp"

#include <gumbo.h>

#include <memory>
#include <optional>

#include "base/ascii.hpp"

namespace veraro::identity {
namespace {

// Frees a parse tree with the same default options it was built with, so a ParsedPage releases it
// when it leaves scope.
struct OutputDeleter {
  void operator()(GumboOutput* output) const {
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};
using ParsedPage = std::unique_ptr<GumboOutput, OutputDeleter>;

ParsedPage parsePage(std::string_view text) {
  return ParsedPage(gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size()));
}

// Depth-first in document order: returns the first element with `tag` at or below `node`, or null;
// text, comment and other non-element nodes are never descended into.
const GumboNode* firstElement(const GumboNode* node, GumboTag tag) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) {
    return nullptr;
  }
  if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag) {
    return node;
  }
  const GumboVector& children =
      node->type == GUMBO_NODE_ELEMENT ? node->v.element.children : node->v.document.children;
  for (unsigned i = 0; i < children.length; ++i) {
    if (const auto* found = firstElement(static_cast<const GumboNode*>(children.data[i]), tag)) {
      return found;
    }
  }
  return nullptr;
}

// The walk over one parsed page. The HTML parser keeps the first of two
// attributes with the same name on one element and drops the other; such an
// attribute must count as absent, so the element's start tag is parsed once
// more with the kept attribute blanked out: if the name is still there, it
// was written twice.
class FormWalk {
 public:
  FormWalk(std::string_view page, std::string_view action) : page_(page), action_(action) {}

  // `in_form` is passed down by value, so it stays true for every descendant of a matching form;
  // template contents are walked like ordinary elements.
  void visit(const GumboNode* node, bool in_form) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) {
      return;
    }
    const GumboElement& element = node->v.element;
    if (element.tag == GUMBO_TAG_FORM) {
      const auto form_action = attribute(element, "action");
      const auto method = attribute(element, "method");
      // A form counts only when both attributes are written once: the action is compared byte for
      // byte and the method case-insensitively, so method="POST" matches but an action differing
      // by a trailing slash does not.
      if (form_action && *form_action == action_ && method && equalFold(*method, "post")) {
        ++forms_;
        in_form = true;
      }
    } else if (in_form && element.tag == GUMBO_TAG_INPUT) {
      const auto name = attribute(element, "name");
      const auto type = attribute(element, "type");
      // Each matching input overwrites token_; a missing value gives an empty token, which the
      // length check in loginFormToken refuses.
      if (name && *name == "_csrf" && type && *type == "hidden") {
        ++inputs_;
        token_ = attribute(element, "value").value_or("");
      }
    }
    for (unsigned i = 0; i < element.children.length; ++i) {
      visit(static_cast<const GumboNode*>(element.children.data[i]), in_form);
    }
  }

  [[nodiscard]] unsigned forms() const { return forms_; }
  [[nodiscard]] unsigned inputs() const { return inputs_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  // The value of the attribute `name` when it is written exactly once.
  std::optional<std::string> attribute(const GumboElement& element, const char* name) const {
    const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
    if (found == nullptr) {
      return std::nullopt;
    }
    if (writtenTwice(element, *found)) {
      return std::nullopt;
    }
    return std::string(found->value);
  }

  // The kept attribute's name and value are overwritten by spaces and the tag is parsed again; if
  // the element still has that attribute, a second copy was written. For `<input name=a name=b>`,
  // blanking `name=a` leaves `<input        name=b>`, which still has name, so attribute() returns
  // no value.
  bool writtenTwice(const GumboElement& element, const GumboAttribute& kept) const {
    const GumboStringPiece& tag = element.original_tag;
    if (tag.data == nullptr || tag.length == 0 || tag.data < page_.data() ||
        tag.data + tag.length > page_.data() + page_.size()) {
      return false;  // not from a start tag in the page
    }
    // Gumbo's offsets count from the start of the parsed input, which is page_, so subtracting the
    // tag's own offset turns them into indexes into the copied tag text.
    const auto tag_start = static_cast<std::size_t>(tag.data - page_.data());
    const std::size_t from = kept.name_start.offset;
    const std::size_t to = std::max(kept.value_end.offset, kept.name_end.offset);
    if (from < tag_start || to > tag_start + tag.length || from >= to) {
      return false;
    }
    std::string again(tag.data, tag.length);
    for (std::size_t i = from - tag_start; i < to - tag_start; ++i) {
      again[i] = ' ';
    }
    const ParsedPage reparsed = parsePage("<!DOCTYPE html><body>" + again);
    const GumboNode* same = firstElement(reparsed->document, element.tag);
    return same != nullptr &&
           gumbo_get_attribute(&same->v.element.attributes, kept.name) != nullptr;
  }

  std::string_view page_;
  std::string_view action_;
  unsigned forms_ = 0;
  unsigned inputs_ = 0;
  std::string token_;
};

}  // namespace

// The checks run in this order: form count, then token count, then token length. A page with two
// matching forms therefore fails on the forms even when only one of them holds a token.
Result<std::string> loginFormToken(std::string_view page, std::string_view action) {
  const ParsedPage parsed = parsePage(page);
  if (!parsed) {
    return fail(Code::IdentityLogin, "the page does not parse as HTML");
  }
  FormWalk walk(page, action);
  const GumboVector& top = parsed->document->v.document.children;
  for (unsigned i = 0; i < top.length; ++i) {
    walk.visit(static_cast<const GumboNode*>(top.data[i]), false);
  }
  if (walk.forms() != 1) {
    return fail(Code::IdentityLogin, "expected one form posting to " + std::string(action) +
                                         ", found " + std::to_string(walk.forms()));
  }
  if (walk.inputs() != 1) {
    return fail(Code::IdentityLogin,
                "expected one form token, found " + std::to_string(walk.inputs()));
  }
  const std::size_t size = walk.token().size();
  if (size < kMinFormTokenBytes || size > kMaxFormTokenBytes) {
    return fail(Code::IdentityLogin, "form token of " + std::to_string(size) + " bytes");
  }
  return walk.token();
}

}  // namespace veraro::identity
