// pgseed <config.cfg> <out>: writes a seed for pgdecode_fuzz, a version byte
// followed by the full page built from the configuration file.
#include "bridge/page/pg_p.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pgseed <config.cfg> <out>\n");
        return 2;
    }
    std::vector<unsigned char> seed(1 + PG_p::kPageLength, 0);
    seed[0] = 3; // firmware 1.28.11: the large PRODUCT and SERIAL
    PG_p pg;
    if (pg.PGParam_Encode_Buf(argv[1], seed.data() + 1, PG_p::kPageLength, 1, 28, 11) != 0)
        return 1;
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out)
        return 1;
    const bool ok = std::fwrite(seed.data(), 1, seed.size(), out) == seed.size();
    return (std::fclose(out) == 0 && ok) ? 0 : 1;
}
