/* Output sentences and command parsing of a small receiver firmware. */
#include <stdint.h>

static const char kHex[] = "0123456789ABCDEF";

static int PutUnsigned(char* out, uint32_t v, int width) {
  char tmp[12];
  int n = 0;
  do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n < width) tmp[n++] = '0';
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

static int PutString(char* out, const char* s) {
  int n = 0;
  while (s[n]) { out[n] = s[n]; ++n; }
  return n;
}

static int Finish(char* out, int len) {
  uint8_t sum = 0;
  for (int i = 1; i < len; ++i) sum ^= (uint8_t)out[i];
  out[len++] = '*';
  out[len++] = kHex[sum >> 4];
  out[len++] = kHex[sum & 15];
  out[len++] = '\r';
  out[len++] = '\n';
  return len;
}

typedef struct { uint32_t time; int32_t latMinE4, lonMinE4; int32_t altDm; uint8_t fix, sats; uint16_t hdopE1; } Fix;

int FormatGga(char* out, const Fix* f) {
  int n = PutString(out, "$GPGGA,");
  n += PutUnsigned(out + n, f->time / 10000, 2);
  n += PutUnsigned(out + n, f->time / 100 % 100, 2);
  n += PutUnsigned(out + n, f->time % 100, 2);
  n += PutString(out + n, ".00,");
  int32_t lat = f->latMinE4 < 0 ? -f->latMinE4 : f->latMinE4;
  n += PutUnsigned(out + n, (uint32_t)lat / 600000, 2);
  n += PutUnsigned(out + n, (uint32_t)lat % 600000 / 10000, 2);
  out[n++] = '.';
  n += PutUnsigned(out + n, (uint32_t)lat % 10000, 4);
  n += PutString(out + n, f->latMinE4 < 0 ? ",S," : ",N,");
  int32_t lon = f->lonMinE4 < 0 ? -f->lonMinE4 : f->lonMinE4;
  n += PutUnsigned(out + n, (uint32_t)lon / 600000, 3);
  n += PutUnsigned(out + n, (uint32_t)lon % 600000 / 10000, 2);
  out[n++] = '.';
  n += PutUnsigned(out + n, (uint32_t)lon % 10000, 4);
  n += PutString(out + n, f->lonMinE4 < 0 ? ",W," : ",E,");
  n += PutUnsigned(out + n, f->fix, 1);
  out[n++] = ',';
  n += PutUnsigned(out + n, f->sats, 2);
  out[n++] = ',';
  n += PutUnsigned(out + n, f->hdopE1 / 10, 1);
  out[n++] = '.';
  n += PutUnsigned(out + n, f->hdopE1 % 10, 1);
  out[n++] = ',';
  n += PutUnsigned(out + n, (uint32_t)(f->altDm < 0 ? -f->altDm : f->altDm) / 10, 1);
  n += PutString(out + n, ",M,,M,,");
  return Finish(out, n);
}

int FormatGsv(char* out, const uint8_t* prn, const uint8_t* elev, const uint16_t* azim, const uint8_t* snr, int count, int page) {
  int pages = (count + 3) / 4;
  int n = PutString(out, "$GPGSV,");
  n += PutUnsigned(out + n, (uint32_t)pages, 1);
  out[n++] = ',';
  n += PutUnsigned(out + n, (uint32_t)page + 1, 1);
  out[n++] = ',';
  n += PutUnsigned(out + n, (uint32_t)count, 2);
  for (int i = page * 4; i < count && i < page * 4 + 4; ++i) {
    out[n++] = ',';
    n += PutUnsigned(out + n, prn[i], 2);
    out[n++] = ',';
    n += PutUnsigned(out + n, elev[i], 2);
    out[n++] = ',';
    n += PutUnsigned(out + n, azim[i], 3);
    out[n++] = ',';
    if (snr[i]) n += PutUnsigned(out + n, snr[i], 2);
  }
  return Finish(out, n);
}

typedef int (*CommandHandler)(const char* args, int len);
typedef struct { const char* name; CommandHandler handler; uint16_t minArgs, flags; } Command;

static uint32_t gBaud = 9600, gRate = 1, gMask = 0x3F;
static int SetBaud(const char* a, int len) { uint32_t v = 0; for (int i = 0; i < len && a[i] >= '0' && a[i] <= '9'; ++i) v = v * 10 + (uint32_t)(a[i] - '0'); if (v < 4800 || v > 921600) return -1; gBaud = v; return 0; }
static int SetRate(const char* a, int len) { if (len < 1 || a[0] < '1' || a[0] > '9') return -1; gRate = (uint32_t)(a[0] - '0'); return 0; }
static int SetMask(const char* a, int len) { uint32_t v = 0; for (int i = 0; i < len; ++i) { char c = a[i]; v <<= 4; if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0'); else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10); else return -1; } gMask = v; return 0; }
static int Reset(const char* a, int len) { (void)a; return len == 0 ? 1 : -1; }

static const Command kCommands[] = {
    {"PSRF100", SetBaud, 1, 0}, {"PSRF103", SetRate, 1, 1}, {"PSRF105", SetMask, 1, 2},
    {"PSRF101", Reset, 0, 3},   {"PMTK220", SetRate, 1, 4}, {"PMTK251", SetBaud, 1, 5},
};

int DispatchSentence(const char* s, int len) {
  if (len < 8 || s[0] != '$') return -2;
  uint8_t sum = 0;
  int star = -1;
  for (int i = 1; i < len; ++i) { if (s[i] == '*') { star = i; break; } sum ^= (uint8_t)s[i]; }
  if (star < 0 || star + 2 >= len) return -3;
  if (kHex[sum >> 4] != s[star + 1] || kHex[sum & 15] != s[star + 2]) return -4;
  for (unsigned k = 0; k < sizeof kCommands / sizeof kCommands[0]; ++k) {
    const char* name = kCommands[k].name;
    int i = 0;
    while (name[i] && name[i] == s[1 + i]) ++i;
    if (name[i] == 0 && s[1 + i] == ',') return kCommands[k].handler(s + 2 + i, star - 2 - i);
  }
  return -5;
}
