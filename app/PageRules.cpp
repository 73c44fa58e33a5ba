#include "PageRules.h"

#include "Constants.h"

namespace brimlet {

Validation ValidateNewPage(const std::string& passwd, const std::string& cnfPasswd) {
  if (passwd == BlankText) return {BoxKind::Warning, "Fill in password fields", false};
  if (cnfPasswd == BlankText) return {BoxKind::Warning, "Confirm password", false};
  if (passwd != cnfPasswd) return {BoxKind::Error, "Password missmatch", true};
  return {};
}

Validation ValidateMountPage(const std::string& filePath, const std::string& passwd) {
  if (filePath == BlankText) return {BoxKind::Warning, "Select qmi image file", false};
  if (passwd == BlankText) return {BoxKind::Warning, "Fill in password field", false};
  return {};
}

std::string BuildImagePath(const std::string& location, const std::string& fileName) {
  std::string path = location;
  if (location.empty() || location.back() != PathSeparator) path += PathSeparator;
  return path + fileName;
}

std::string JudgeReply(const std::string& reply) {
  if (reply == "OK 0") return "";
  if (reply == InvalidPasswordReply) return "Invalid password or file";
  if (reply == FileNotFoundReply) return "File not found";
  return "Mount failed";
}

}  // namespace brimlet
