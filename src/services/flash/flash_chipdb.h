// The module's chip database: one attribute tree, loaded once from the first
// request's user, site and site-default directories (later files combine
// into the earlier ones, so an entry of the same name in a later file
// overrides), and the geometry reader that turns a chip entry's "geometry"
// node into the bank's erase-block regions on the host.
#pragma once

#include <cstdint>

class AttributeFile;
class AttributeNode;
struct FlashDriverEinfoBuf;

// Null until the first load; then the tree for the rest of the module's life.
extern AttributeFile* flash_chip_db;

void flash_load_chip_db(const char* fileName, const char* userdir, const char* sitedir,
                        const char* sitedefaultdir);

// A size attribute: an int32 as it stands, or a text holding a C number,
// scaled by 1024 when it contains "KB", else by 1048576 when it contains "MB".
uint32_t flash_chip_size_text(const char* text);

// Sends the regions of the entry's "geometry" node to the host (set_ebr), in
// order: an entry with `address` first gets an invalid region for the gap
// before it; one that lies below the regions already sent stops with a
// warning and *geometrySelected false. *geometrySelected becomes true after
// each region sent; without entries it keeps the caller's value. A failed
// host call (the base, the widths, a region) stops it too, with
// *geometrySelected false and the failure in error when given.
void flash_apply_geometry(AttributeNode* chip, uint64_t bi, bool* geometrySelected,
                          int32_t defaultPageBytes, FlashDriverEinfoBuf* error = nullptr);
