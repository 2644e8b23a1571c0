// The stamp latency benchmark's yardstick (bench/stamp_latency.py): a program that is already
// running makes one POST with libcurl for every URL it reads from standard input, each on a new
// easy handle and a new connection (a new TCP connection and TLS handshake, as every stamp of
// the agent), and answers each with one line, "done <curl code> <HTTP status>".
//
//     curl_post_probe CA_BUNDLE HEADER < urls
#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: curl_post_probe CA_BUNDLE HEADER < urls\n";
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "curl_global_init failed\n";
    return 1;
  }
  const HeaderList headers(curl_slist_append(nullptr, argv[2]), &curl_slist_free_all);
  std::string url;
  while (std::getline(std::cin, url)) {
    const EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, argv[1]);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    std::printf("done %d %ld\n", static_cast<int>(code), status);
    std::fflush(stdout);
  }
  curl_global_cleanup();
  return 0;
}
