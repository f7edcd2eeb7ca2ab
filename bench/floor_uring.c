#define _GNU_SOURCE
/* The per-core floor for a 1 KiB keep-alive answer on io_uring: the same job as
   floor.c (a fixed 1 KiB answer from memory to every request, read again at once,
   connections kept open), but every turn of the loop is one io_uring_enter that
   carries all connections' sends and reaps all their receives. Accept and receive
   are multishot; receives land in a provided buffer ring. Not a server: a
   measuring stick for what the kernel costs when calls are batched.

     gcc -O2 -o /tmp/floor_uring bench/floor_uring.c -luring
     /tmp/floor_uring [port]                                                       */
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kAccept = 1, kRecv = 2, kSend = 3 };
enum { kBufGroup = 0, kBufCount = 1024, kBufSize = 4096, kEntries = 4096 };

static char resp[2048];
static int resp_len;
static struct io_uring ring;
static struct io_uring_buf_ring* bufs;
static char* buf_base;

static unsigned long long tag(int kind, int fd) {
  return (unsigned long long)kind << 32 | (unsigned)fd;
}

static struct io_uring_sqe* sqe_get(void) {
  struct io_uring_sqe* s = io_uring_get_sqe(&ring);
  if (!s) { /* the queue is full: hand it to the kernel and take a fresh one */
    io_uring_submit(&ring);
    s = io_uring_get_sqe(&ring);
  }
  return s;
}

static void arm_recv(int fd) {
  struct io_uring_sqe* s = sqe_get();
  io_uring_prep_recv_multishot(s, fd, NULL, 0, 0);
  s->flags |= IOSQE_BUFFER_SELECT;
  s->buf_group = kBufGroup;
  io_uring_sqe_set_data64(s, tag(kRecv, fd));
}

static void arm_accept(int ls) {
  struct io_uring_sqe* s = sqe_get();
  io_uring_prep_multishot_accept(s, ls, NULL, NULL, 0);
  io_uring_sqe_set_data64(s, tag(kAccept, ls));
}

/* MSG_WAITALL makes the kernel finish a short send itself, so a success needs no
   completion at all (IOSQE_CQE_SKIP_SUCCESS): only failures come back. Sends of
   one connection in one turn are linked so that they leave in order. */
static void send_answers(int fd, int n) {
  for (int i = 0; i < n; i++) {
    struct io_uring_sqe* s = sqe_get();
    io_uring_prep_send(s, fd, resp, resp_len, MSG_NOSIGNAL | MSG_WAITALL);
    s->flags |= IOSQE_CQE_SKIP_SUCCESS | (i + 1 < n ? IOSQE_IO_LINK : 0);
    io_uring_sqe_set_data64(s, tag(kSend, fd));
  }
}

static void give_back(unsigned id) {
  io_uring_buf_ring_add(bufs, buf_base + (size_t)id * kBufSize, kBufSize, id,
                        io_uring_buf_ring_mask(kBufCount), 0);
  io_uring_buf_ring_advance(bufs, 1);
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 18801;
  resp_len =
      snprintf(resp, sizeof resp,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n");
  memset(resp + resp_len, 'x', 1024);
  resp_len += 1024;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(0x7f000001)};
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, 1024)) {
    perror("listen");
    return 1;
  }

  struct io_uring_params p = {.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                       IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE,
                              .cq_entries = kEntries * 4};
  int r = io_uring_queue_init_params(kEntries, &ring, &p);
  if (r < 0) {
    p.flags = IORING_SETUP_CQSIZE; /* an older kernel: no deferred task work */
    r = io_uring_queue_init_params(kEntries, &ring, &p);
  }
  if (r < 0) {
    fprintf(stderr, "io_uring_queue_init: %s\n", strerror(-r));
    return 1;
  }

  size_t ring_bytes = kBufCount * sizeof(struct io_uring_buf);
  bufs = mmap(NULL, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  buf_base = malloc((size_t)kBufCount * kBufSize);
  if (bufs == MAP_FAILED || !buf_base) {
    perror("buffers");
    return 1;
  }
  io_uring_buf_ring_init(bufs);
  struct io_uring_buf_reg reg = {
      .ring_addr = (unsigned long)bufs, .ring_entries = kBufCount, .bgid = kBufGroup};
  if ((r = io_uring_register_buf_ring(&ring, &reg, 0)) < 0) {
    fprintf(stderr, "io_uring_register_buf_ring: %s\n", strerror(-r));
    return 1;
  }
  for (unsigned i = 0; i < kBufCount; i++)
    io_uring_buf_ring_add(bufs, buf_base + (size_t)i * kBufSize, kBufSize, i,
                          io_uring_buf_ring_mask(kBufCount), i);
  io_uring_buf_ring_advance(bufs, kBufCount);

  arm_accept(ls);
  for (;;) {
    r = io_uring_submit_and_wait(&ring, 1);
    if (r < 0 && r != -EINTR && r != -EBUSY) {
      fprintf(stderr, "submit: %s\n", strerror(-r));
      return 1;
    }
    struct io_uring_cqe* cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      seen++;
      int kind = (int)(cqe->user_data >> 32), fd = (int)(unsigned)cqe->user_data;
      int res = cqe->res;
      int more = cqe->flags & IORING_CQE_F_MORE;
      if (kind == kAccept) {
        if (res >= 0) {
          setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          arm_recv(res);
        }
        if (!more) arm_accept(ls);
      } else if (kind == kRecv) {
        if (res > 0) {
          unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
          char* b = buf_base + (size_t)id * kBufSize;
          int n = 0;
          /* one answer per request in the buffer (pipelining counted by "\r\n\r\n") */
          for (char* q = b; (q = memmem(q, b + res - q, "\r\n\r\n", 4)); q += 4) n++;
          give_back(id);
          send_answers(fd, n);
          if (!more) arm_recv(fd); /* the multishot ended (a full CQ, say): start it again */
        } else if (res == -ENOBUFS) {
          arm_recv(fd); /* buffers ran out, which ends the multishot */
        } else if (!more) {
          close(fd); /* end of input or an error */
        }
      }
      /* kSend: only failures arrive; the receive side sees the connection end */
    }
    io_uring_cq_advance(&ring, seen);
  }
}
