/* Preloaded before libcurl: makes it answer as a libcurl older than 7.85 does
 * (Ubuntu 22.04 has 7.81, RHEL 9 7.76), for the http_protocols check.
 *
 * CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came with libcurl
 * 7.85.0, and curl_easy_setopt answers an option it does not know with
 * CURLE_UNKNOWN_OPTION (both from the libcurl manual pages: each option's
 * AVAILABILITY, and curl_easy_setopt's RETURN VALUE). Every other option goes
 * to the real libcurl. Its third argument is a long, a pointer or a curl_off_t,
 * each passed in one 64-bit register on x86-64, so it is handed on as one. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>

static int refused;

int agent_test_refused_text_options(void) { return __atomic_load_n(&refused, __ATOMIC_SEQ_CST); }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) {
    __atomic_fetch_add(&refused, 1, __ATOMIC_SEQ_CST);
    return CURLE_UNKNOWN_OPTION;
  }
  typedef CURLcode (*Setopt)(CURL*, CURLoption, ...);
  static Setopt real;
  if (real == NULL) real = (Setopt)dlsym(RTLD_NEXT, "curl_easy_setopt");
  if (real == NULL) return CURLE_FAILED_INIT;
  return real(handle, option, arg);
}
