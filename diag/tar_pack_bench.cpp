// Packs a directory with the bundle's tar writer straight into gzip, as a
// diagnostic bundle is packed: tar_pack_bench DIR ARCHIVE. Timed and
// measured from outside by diag/tar_bench.sh.
#include <cstdio>

#include "diag/tar.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DIR ARCHIVE\n", argv[0]);
    return 2;
  }
  int err = zv_tar_create_gz(argv[1], argv[2]);
  if (err != MTAR_ESUCCESS) {
    fprintf(stderr, "packing failed: %s\n", mtar_strerror(err));
    return 1;
  }
  return 0;
}
