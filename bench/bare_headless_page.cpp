// The anchor of bench_desktop's headless row: the least a headless program does to show a page the
// way kuile's headless engine loads it. It reads the address given through libcurl (the URL
// loader's library), prints "finished" once the page is read, and ends.

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_bare_headless_page URL\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string page;
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || page.empty()) return 1;
  std::puts("finished");
  std::fflush(stdout);
  curl_global_cleanup();
  return 0;
}
