// qbd-gen: writes what an interface package needs from its definition texts.
//
//   qbd-gen -o <folder> [--import <text>]... <text>...
//   qbd-gen --version | --help
//
// The texts given are one package's (all of one package and version); the
// imported ones define the interfaces and structs of other packages that it
// extends or uses (their code is generated with their own package). The
// output folder receives include/, internal/ and src/ (Writers.h); a file is
// rewritten only when its content changes. Exit status 0 on success; 1 with
// every error found, one a line as "<file>:<line>: <what is wrong>", on
// standard error; 2 for a wrong command line or an unreadable file.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/Sha256.h"
#include "Definition.h"
#include "Output.h"
#include "Resolver.h"
#include "Writers.h"

namespace {

constexpr char kUsage[] =
    "usage: qbd-gen [--wire] -o <folder> [--import <definition>]... <definition>...\n"
    "       qbd-gen --version | --help\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "Writes an interface package from its definition texts (all of one package and version) into <folder>:\n"
        "include/ (the public headers), internal/ (method tables, wire forms) and src/ (the sources).\n"
        "  -o <folder>            where the files go (made when missing; the files are replaced)\n"
        "  --import <definition>  a text of another package that these extend or use\n"
        "  --wire                 the runtime's own interfaces: <folder>/<package folder>/<Name>Wire.h each\n"
        "The language: docs/definition-language.md in share/doc/quenbright-display.\n"
        "exit status: 0 written; 1 the texts have errors (each on standard error as <file>:<line>: <what>,\n"
        "nothing written); 2 bad arguments, an unreadable text or an unwritable folder.\n",
        stdout);
    return 0;
}

bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return bool(in) || in.eof();
}

std::string shortName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::vector<std::string> own;
    std::vector<std::string> imports;
    bool wire = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help") return help();
        if (arg == "--version") {
            std::printf("qbd-gen (quenbright-display) %s\n", QBD_GEN_VERSION);
            return 0;
        }
        if (arg == "--wire") {
            wire = true;
            continue;
        }
        if ((arg == "-o" || arg == "--import") && k + 1 < argc) {
            (arg == "-o" ? folder : (imports.emplace_back(), imports.back())) = argv[++k];
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            own.push_back(arg);
        }
    }
    if (folder.empty() || own.empty()) return usage();

    qbd::gen::Diagnostics diagnostics;
    auto parseAll = [&](const std::vector<std::string>& paths, std::vector<qbd::gen::Document>* documents) {
        for (const std::string& path : paths) {
            std::string text;
            if (!readFile(path, &text)) {
                std::fprintf(stderr, "qbd-gen: cannot read %s\n", path.c_str());
                return false;
            }
            documents->push_back(qbd::gen::parseDefinition(shortName(path), text, diagnostics));
            if (documents->back().interface) documents->back().interface->digest = qbd::tools::sha256(text);
        }
        return true;
    };
    std::vector<qbd::gen::Document> ownDocuments;
    std::vector<qbd::gen::Document> importDocuments;
    if (!parseAll(own, &ownDocuments) || !parseAll(imports, &importDocuments)) return 2;

    qbd::gen::Package package;
    qbd::gen::Resolver resolver;
    if (diagnostics.empty()) resolver.resolve(ownDocuments, importDocuments, diagnostics, &package, wire);
    if (diagnostics.empty() && !wire) qbd::gen::refuseWireKinds(package, diagnostics);
    if (!diagnostics.empty()) {
        for (const std::string& e : diagnostics.errors()) std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
    }

    qbd::gen::Output output;
    if (wire) {
        qbd::gen::writeWireHeaders(package, output);
    } else {
        qbd::gen::writePublicHeaders(package, output);
        qbd::gen::writeInternalHeaders(package, output);
        qbd::gen::writeSources(package, output);
    }
    std::string problem;
    if (!output.writeTo(folder, &problem)) {
        std::fprintf(stderr, "qbd-gen: %s\n", problem.c_str());
        return 2;
    }
    return 0;
}
