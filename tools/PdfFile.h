#pragma once
// A PDF written object by object: numbered from 1 in the order added, then the table of
// where each one starts and the trailer, which names object 1 as the catalog.
#include <cstdio>
#include <string>
#include <vector>

class TPdfFile {
  public:
    // Adds an object and answers its number.
    int Add(const std::string& body) {
        FOffsets.push_back(FPdf.size());
        const int number = int(FOffsets.size());
        FPdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        return number;
    }

    // The whole file, with everything added so far.
    std::string Finish() const {
        std::string pdf = FPdf;
        const std::size_t xref = pdf.size();
        pdf += "xref\n0 " + std::to_string(FOffsets.size() + 1) + "\n0000000000 65535 f \n";
        for (const std::size_t offset : FOffsets) {
            char line[24];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
            pdf += line;
        }
        return pdf + "trailer\n<< /Size " + std::to_string(FOffsets.size() + 1) +
               " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    }

  private:
    std::string FPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> FOffsets;
};
