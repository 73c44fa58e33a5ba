#pragma once
// The rules of the Mount and New pages that need no window: validation of the
// fields, the image path of the New page and the judgement of a mount reply.
#include <string>

namespace brimlet {

enum class BoxKind { None, Warning, Error };

struct Validation {
  BoxKind box = BoxKind::None;
  std::string text;             // the box's text; empty when the fields are valid
  bool clearPasswords = false;  // the New page's two password fields are emptied
};

Validation ValidateNewPage(const std::string& passwd, const std::string& cnfPasswd);
Validation ValidateMountPage(const std::string& filePath, const std::string& passwd);

// Location, then PathSeparator unless Location ends with it, then the file name.
std::string BuildImagePath(const std::string& location, const std::string& fileName);

// The error text for a failed reply; empty for the success "OK 0".
std::string JudgeReply(const std::string& reply);

}  // namespace brimlet
