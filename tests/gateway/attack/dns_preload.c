/* A name server for the attacks, preloaded into the gateway in front of the C library's
 * getaddrinfo: a name under ".silent.test" gets no answer for 5 s and then fails, as from a
 * name server that stays silent; a name under ".answer.test" is 127.0.0.1 at once; every
 * other name goes to the system's resolver as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static getaddrinfo_fn next_getaddrinfo;
static pthread_once_t found = PTHREAD_ONCE_INIT;

static void find_next(void) { next_getaddrinfo = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo"); }

static int under(const char* name, const char* domain) {
  const size_t n = strlen(name), d = strlen(domain);
  return n > d && strcasecmp(name + n - d, domain) == 0;
}

/* Exported whatever the build's default: the preloaded definition must be the one found. */
__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const struct addrinfo* hints, struct addrinfo** res) {
  pthread_once(&found, find_next);
  if (node && under(node, ".silent.test")) {
    struct timespec left = {5, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return EAI_AGAIN;
  }
  if (node && under(node, ".answer.test")) node = "127.0.0.1";
  if (!next_getaddrinfo) return EAI_SYSTEM;
  return next_getaddrinfo(node, service, hints, res);
}
