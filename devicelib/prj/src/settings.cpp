// The deployment settings record: its table (from QEM_SETTINGS in
// settings.h), the built-in defaults, the environment overrides and the one
// process-wide record. Values are checked against their kind; nothing here
// prints a value.
#include "settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const qem_setting_info kTable[] = {
#define QEM_SETTING_ROW(kind, size, field, env, secret, def, meaning) \
  {QEM_SETTING_##kind, (size_t)(size), offsetof(qem_settings, field), #field, env, secret, def, meaning},
    QEM_SETTINGS(QEM_SETTING_ROW)
#undef QEM_SETTING_ROW
};
const int kCount = (int)(sizeof kTable / sizeof kTable[0]);

// Copies src into a field of size cap; refuses (returns false) when it does
// not fit, or when exact is non-zero and the length differs from it.
bool setField(char* dst, size_t cap, const char* src, size_t exact = 0, size_t minLen = 0) {
  size_t n = strlen(src);
  if (n >= cap || (exact && n != exact) || n < minLen) return false;
  memcpy(dst, src, n + 1);
  return true;
}

bool setList(char (*list)[QEM_HOST_LEN], const char* src) {
  char tmp[QEM_SERVER_LIST_LEN][QEM_HOST_LEN];
  memset(tmp, 0, sizeof tmp);
  int count = 0;
  const char* p = src;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (count >= QEM_SERVER_LIST_LEN || n >= QEM_HOST_LEN) return false;
    memcpy(tmp[count], p, n);
    ++count;
    if (!end) break;
    p = end + 1;
  }
  memcpy(list, tmp, sizeof tmp);
  return true;
}

bool setPort(uint16_t* dst, const char* src) {
  char* end = nullptr;
  unsigned long port = strtoul(src, &end, 10);
  if (!*src || *end || port < 1 || port > 65535) return false;
  *dst = (uint16_t)port;
  return true;
}

// Takes one value of the kind of row r into its field of s.
bool setValue(qem_settings* s, const qem_setting_info& r, const char* v) {
  char* field = (char*)s + r.offset;
  switch (r.kind) {
    case QEM_SETTING_HOSTS: return setList((char(*)[QEM_HOST_LEN])field, v);
    case QEM_SETTING_HOST: return setField(field, r.size, v, 0, 1);
    case QEM_SETTING_FIXED: return setField(field, r.size, v, r.size - 1, 0);
    case QEM_SETTING_PHRASE: return setField(field, r.size, v, 0, 4);
    case QEM_SETTING_TEXT: return setField(field, r.size, v, 0, 0);
    case QEM_SETTING_PORT: return setPort((uint16_t*)(void*)field, v);
  }
  return false;
}

}  // namespace

// A HOSTS list is held in entries of QEM_HOST_LEN bytes.
#define QEM_SETTING_CHECK(kind, size, field, env, secret, def, meaning)                     \
  static_assert(QEM_SETTING_##kind != QEM_SETTING_HOSTS || (size) == QEM_HOST_LEN, #field); \
  static_assert(QEM_SETTING_##kind != QEM_SETTING_FIXED || (size) > 1, #field);
QEM_SETTINGS(QEM_SETTING_CHECK)
#undef QEM_SETTING_CHECK

const qem_setting_info* qem_settings_table(int* count) {
  if (count) *count = kCount;
  return kTable;
}

void qem_settings_defaults(qem_settings* s) {
  memset(s, 0, sizeof *s);
  for (const qem_setting_info& r : kTable) setValue(s, r, r.def);
}

qem_settings* qem_settings_get() {
  // Set up on the first call, once even when two threads arrive together.
  static qem_settings* const record = [] {
    static qem_settings r;
    qem_settings_defaults(&r);
    return &r;
  }();
  return record;
}

int qem_settings_from_env(qem_settings* s) {
  int rc = 0;
  for (const qem_setting_info& r : kTable) {
    const char* v = getenv(r.env);
    if (v && !setValue(s, r, v)) {
      fprintf(stderr, "settings: %s refused (too long or malformed)\n", r.env);
      rc = -1;
    }
  }
  return rc;
}
