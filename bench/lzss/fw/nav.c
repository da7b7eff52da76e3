/* Navigation arithmetic of a small receiver firmware: position filtering and coordinate
 * conversion in double precision (soft float on this processor) and fixed point. */
#include <stdint.h>

typedef struct { double x, y, z; } Vec3;
typedef struct { double lat, lon, alt; } Geo;
typedef struct { int32_t prn; int32_t cn0; double pseudorange; double doppler; uint32_t flags; } Meas;

static double Sqrt(double v) {
  double r = v > 1.0 ? v / 2.0 : 1.0;
  for (int i = 0; i < 20; ++i) r = 0.5 * (r + v / r);
  return r;
}

static double Atan(double x) {
  int inv = 0, neg = 0;
  if (x < 0) { x = -x; neg = 1; }
  if (x > 1.0) { x = 1.0 / x; inv = 1; }
  double x2 = x * x, r = x * (1.0 - x2 * (0.33333333 - x2 * (0.2 - x2 * (0.142857 - x2 * 0.111111))));
  if (inv) r = 1.5707963267948966 - r;
  return neg ? -r : r;
}

static double Atan2(double y, double x) {
  if (x > 0) return Atan(y / x);
  if (x < 0) return y >= 0 ? Atan(y / x) + 3.141592653589793 : Atan(y / x) - 3.141592653589793;
  return y > 0 ? 1.5707963267948966 : -1.5707963267948966;
}

static double Sin(double x) {
  double x2 = x * x;
  return x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42 * (1 - x2 / 72))));
}
static double Cos(double x) { return Sin(x + 1.5707963267948966); }

Geo EcefToGeo(Vec3 p) {
  const double a = 6378137.0, e2 = 6.69437999014e-3;
  Geo g;
  double r = Sqrt(p.x * p.x + p.y * p.y);
  g.lon = Atan2(p.y, p.x);
  g.lat = Atan2(p.z, r * (1 - e2));
  for (int i = 0; i < 5; ++i) {
    double s = Sin(g.lat), n = a / Sqrt(1 - e2 * s * s);
    g.alt = r / Cos(g.lat) - n;
    g.lat = Atan2(p.z, r * (1 - e2 * n / (n + g.alt)));
  }
  return g;
}

Vec3 GeoToEcef(Geo g) {
  const double a = 6378137.0, e2 = 6.69437999014e-3;
  double s = Sin(g.lat), c = Cos(g.lat), n = a / Sqrt(1 - e2 * s * s);
  Vec3 p = {(n + g.alt) * c * Cos(g.lon), (n + g.alt) * c * Sin(g.lon), (n * (1 - e2) + g.alt) * s};
  return p;
}

typedef struct { double state[8]; double cov[8][8]; double q, r; } Filter;

void FilterPredict(Filter* f, double dt) {
  for (int i = 0; i < 3; ++i) f->state[i] += f->state[i + 3] * dt;
  f->state[6] += f->state[7] * dt;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) f->cov[i][j] += (i == j) ? f->q * dt : 0.0;
}

int FilterUpdate(Filter* f, const Meas* m, int count, const Vec3* sats) {
  int used = 0;
  for (int k = 0; k < count; ++k) {
    if (m[k].cn0 < 28 || (m[k].flags & 3u) != 3u) continue;
    double dx = sats[k].x - f->state[0], dy = sats[k].y - f->state[1], dz = sats[k].z - f->state[2];
    double range = Sqrt(dx * dx + dy * dy + dz * dz);
    double h[8] = {-dx / range, -dy / range, -dz / range, 0, 0, 0, 1, 0};
    double innov = m[k].pseudorange - (range + f->state[6]);
    double s = f->r, ph[8];
    for (int i = 0; i < 8; ++i) {
      ph[i] = 0;
      for (int j = 0; j < 8; ++j) ph[i] += f->cov[i][j] * h[j];
      s += h[i] * ph[i];
    }
    if (s <= 0) continue;
    for (int i = 0; i < 8; ++i) f->state[i] += ph[i] / s * innov;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) f->cov[i][j] -= ph[i] * ph[j] / s;
    ++used;
  }
  return used;
}

int32_t FixedMul(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 16); }
int32_t FixedDiv(int32_t a, int32_t b) { return b ? (int32_t)(((int64_t)a << 16) / b) : 0x7FFFFFFF; }

uint32_t DopScaled(const Vec3* los, int n) {
  int64_t sxx = 0, syy = 0, szz = 0;
  for (int i = 0; i < n; ++i) {
    int32_t x = (int32_t)(los[i].x * 65536), y = (int32_t)(los[i].y * 65536), z = (int32_t)(los[i].z * 65536);
    sxx += FixedMul(x, x); syy += FixedMul(y, y); szz += FixedMul(z, z);
  }
  if (sxx == 0 || syy == 0 || szz == 0) return 9999;
  return (uint32_t)(FixedDiv(1 << 16, (int32_t)sxx) + FixedDiv(1 << 16, (int32_t)syy) + FixedDiv(1 << 16, (int32_t)szz)) / 655u;
}
