// The check a module package passes before it is unpacked: the gzip'd tar's
// headers are read (zlib) and every entry must stay inside the package
// folder, so an archive can neither write outside it nor plant a verdict
// marker or a link that a later entry or the script would follow.
#pragma once

#include <string>

// 0 when the archive at szImage (a specified path) is a gzip'd tar whose
// entries are all named szPkgName or below it, without an absolute name or
// a ".." component, and are regular files, folders, or symbolic links below
// the package folder whose target is relative and holds no "..". Long names
// and link targets (GNU 'L' and 'K', pax 'x' path and linkpath) are held to
// the same rules, as is the header's own name beside them. -1 otherwise
// (hard links, devices, FIFOs, other extensions, a pax size other than the
// header's, a global pax header that renames entries, a bad header or a
// read error), with the reason in *pWhy. Nothing is extracted either way.
int qz_upgrade_archive_check(const char* szImage, const char* szPkgName, std::string* pWhy);
