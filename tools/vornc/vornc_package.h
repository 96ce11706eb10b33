// The files of export and import on the client's node. The master puts an
// exported package into a directory of the node vornc runs on, and every
// server fetches an imported package from a file there; vornc checks such a
// place before it asks, so a path the transfer cannot reach is said with the
// reason instead of after the whole export or as a bare failure.
#ifndef VORN_TOOLS_VORNC_VORNC_PACKAGE_H
#define VORN_TOOLS_VORNC_VORNC_PACKAGE_H

#include <string>

namespace vornc {

// Why the master refuses path as the place of a package (its refusal
// VORN_ERR_REQ_REFUSED): not absolute, an empty, "." or ".." part, or inside
// the servers' own files; "" when the text of the path gives no reason.
std::string whyPathRefused(const std::string &path);

// What a refusal of an export or import says beyond its code: the rule the
// path breaks when the master refused it by its text (-1 or 20), else for
// -1 `otherwise`; "" for any other code.
std::string explainPlaceRefusal(const std::string &path, int code, const char *otherwise);

// Why no package can be put into the directory dirHere (as vornc sees it):
// "" when it is a directory, or can be made, and may be written.
std::string whyNoDirectory(const std::string &dirHere);

// Why fileHere (as vornc sees it) is no package to read: "" when it is a
// readable file.
std::string whyNoPackage(const std::string &fileHere);

// "PATH on node N", and where vornc sees it when that differs (on the host).
std::string describePlace(const std::string &nodePath, const std::string &here, unsigned node);

}  // namespace vornc

#endif
