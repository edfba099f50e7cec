// Office documents to PDF with LibreOffice's soffice, one conversion at a time,
// into a cache of PDFs kept under a size budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workspace/preview/preview_roots.h"

namespace velmor::workspace {

inline constexpr const char* kOfficeExtensions[] = {"pptx", "ppt", "odp", "key", "pages", "numbers", "doc",
                                                    "docx", "rtf", "odt", "xls", "xlsx",  "ods"};

struct OfficeOptions {
  // The cache folder; none: "office-pdf" in the local data folder.
  std::optional<std::filesystem::path> cache_dir;
  // Where LibreOffice is installed, tried before the PATH.
  std::vector<std::string> soffice_candidates = {"/usr/lib/libreoffice/program/soffice",
                                                 "/opt/libreoffice/program/soffice"};
  // The PATH searched for "soffice"; none: the program's PATH.
  std::optional<std::string> search_path;
  std::chrono::milliseconds timeout{120000};
  uint64_t max_document_bytes = 209715200;
  uint64_t cache_budget_bytes = 536870912;
};

// Held for a whole conversion so that LibreOffice runs once at a time.
class OfficeQueue {
 public:
  static constexpr const char* kStateType = "OfficeQueue";
  explicit OfficeQueue(OfficeOptions options = OfficeOptions()) : options_(std::move(options)) {}
  std::mutex& mutex() { return mu_; }
  const OfficeOptions& options() const { return options_; }

 private:
  std::mutex mu_;
  OfficeOptions options_;
};

struct OfficePdf {
  std::string pdfPath;
  std::string url;
  bool cached = false;
  uint64_t size = 0;
};
// Members are written in this order: pdfPath, url, cached, size.
void to_json(nlohmann::ordered_json& j, const OfficePdf& p);

std::string office_cache_key(std::string_view resolved_path, uint64_t modified_ms, uint64_t size);
std::string office_file_url(std::string_view folder);
std::optional<std::string> find_soffice(const OfficeOptions& options);
void touch_cache_entry(const std::filesystem::path& cache, const std::string& key);
void prune_office_cache(const std::filesystem::path& cache, uint64_t budget_bytes);

// The command's work; errors are NativeErrors.
Result<OfficePdf> office_to_pdf(OfficeQueue& queue, PreviewRoots& roots, const std::string& path, bool force);

}  // namespace velmor::workspace
