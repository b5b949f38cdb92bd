// embed_assets <interface build folder> <output .cpp>
// Writes the asset table source of the embedded interface; see asset_embedding.h.
#include <fstream>
#include <iostream>

#include "shell/embedding/asset_embedding.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <interface build folder> <output .cpp>\n";
        return 2;
    }
    auto interface = vantrel::tools::embed_folder(argv[1]);
    if (!interface) {
        std::cerr << "embed_assets: " << interface.error() << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << vantrel::tools::generate_source(*interface);
    if (!out.flush()) {
        std::cerr << "embed_assets: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
