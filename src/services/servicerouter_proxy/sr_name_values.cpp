/*
 * Implements name lookup, key ordering and the do-nothing defaults of a connection listener. A
 * resolver answers only for its own name. A listener built with a connection keeps its reference
 * until it is destroyed, so the pointer from getConnection stays valid that long.
 */
#include "services/servicerouter_proxy/sr_name_values.h"

#include <cstring>

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_specclass.h"

NameValueResolver::NameValueResolver(const char* name, const char* value, bool exported)
    : exported(exported), name(gen_strdup(name)), value(gen_strdup(value)) {}

NameValueResolver::~NameValueResolver() {
  gen_free_ptr(&name);
  gen_free_ptr(&value);
}

const char* NameValueResolver::getName() { return name; }

bool NameValueResolver::matches(const char* other) {
  return other != nullptr && name != nullptr && std::strcmp(other, name) == 0;
}

const char* NameValueResolver::getValue(const char* other) {
  // Null also comes back when the name matches but the stored value is null.
  return matches(other) ? value : nullptr;
}

bool PluginNameKey::operator<(const PluginNameKey& other) const {
  // Names count only between equal ids: {3,"z"} sorts before {5,"a"}.
  if (pluginId != other.pluginId) return pluginId < other.pluginId;
  return std::strcmp(name.c_str(), other.name.c_str()) < 0;
}

ConnectionDiedListener::ConnectionDiedListener() : connection(nullptr) {}

ConnectionDiedListener::ConnectionDiedListener(STPSpecClass* c) : connection(c) {
  if (connection != nullptr) connection->addRef();
}

ConnectionDiedListener::~ConnectionDiedListener() {
  if (connection != nullptr) connection->release();
}

void ConnectionDiedListener::connectionDied(STPSpecClass*) {}

bool ConnectionDiedListener::removeWhenDied() { return false; }
