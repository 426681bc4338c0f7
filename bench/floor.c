/* The floor: the least a client of this protocol can do, written for the
 * benchmark only. The same handshake as gocl (answers taken from the first
 * two input lines), then one send per line without its line feed, and a
 * thread doing one receive of at most 1024 bytes and one write of
 * "Roommate: " + chunk + line feed per chunk, received in place.
 *
 *   floor HOST:PORT < input      (input: "y ROOMID\nNAME\n" then the lines)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int sock;

static void *receiver(void *unused) {
    (void)unused;
    static char message[10 + 1024 + 1] = "Roommate: ";
    for (;;) {
        ssize_t n = recv(sock, message + 10, 1024, 0);
        if (n <= 0) _exit(0); /* the server is done: so are we */
        message[10 + n] = '\n';
        if (write(1, message, (size_t)(10 + n + 1)) < 0) return NULL;
    }
}

static char input[4096];
static size_t begin, end;

/* The next line, line feed dropped; returns 0 at the end of input. Lines
 * longer than the buffer grow into `longLine`. */
static char *longLine;
static size_t longSize;
static int nextLine(const char **line, size_t *length) {
    size_t gathered = 0;
    for (;;) {
        char *lf = memchr(input + begin, '\n', end - begin);
        if (lf) {
            size_t n = (size_t)(lf - (input + begin));
            if (gathered == 0) {
                *line = input + begin;
                *length = n;
            } else {
                longLine = realloc(longLine, gathered + n);
                memcpy(longLine + gathered, input + begin, n);
                *line = longLine;
                *length = gathered + n;
            }
            begin += n + 1;
            return 1;
        }
        if (end - begin == sizeof input || (begin > 0 && end == sizeof input)) {
            if (longSize < gathered + (end - begin)) longLine = realloc(longLine, longSize = 2 * (gathered + end - begin));
            memcpy(longLine + gathered, input + begin, end - begin);
            gathered += end - begin;
            begin = end = 0;
        }
        ssize_t n = read(0, input + end, sizeof input - end);
        if (n <= 0) return 0;
        end += (size_t)n;
    }
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    signal(SIGPIPE, SIG_IGN);
    char *colon = strrchr(argv[1], ':');
    *colon = 0;
    struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(colon + 1))};
    inet_pton(AF_INET, argv[1], &target.sin_addr);
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(sock, (struct sockaddr *)&target, sizeof target) != 0) return 1;
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    const char *line;
    size_t length;
    char reply[16];
    if (!nextLine(&line, &length) || length < 130) return 1;
    send(sock, line + 2, 128, 0);
    if (recv(sock, reply, 16, 0) <= 0) return 1;
    if (!nextLine(&line, &length)) return 1;
    send(sock, line, length, 0);
    if (recv(sock, reply, 4, 0) <= 0) return 1;

    pthread_t thread;
    pthread_create(&thread, NULL, receiver, NULL);
    while (nextLine(&line, &length)) send(sock, line, length, MSG_NOSIGNAL);
    shutdown(sock, SHUT_RDWR);
    _exit(0);
}
