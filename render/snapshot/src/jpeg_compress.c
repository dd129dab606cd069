/* libjpeg's default error_exit ends the process: here every error jumps back to the
 * compression call, which frees what it made and answers -1. The destination is our own
 * growing buffer, so nothing of libjpeg's memory destination (whose buffer pointer is only
 * settled at the end) has to be untangled after an error. */
#include "jpeg_compress.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>
#include <jerror.h>

struct error_mgr {
  struct jpeg_error_mgr pub;
  jmp_buf back;
};

struct buffer_dest {
  struct jpeg_destination_mgr pub;
  unsigned char *data;
  size_t size;
};

static void error_exit(j_common_ptr cinfo) {
  struct error_mgr *err = (struct error_mgr *)cinfo->err;
  longjmp(err->back, 1);
}

/* Warnings and traces are not printed: the result code says what matters. */
static void output_message(j_common_ptr cinfo) { (void)cinfo; }

static void init_destination(j_compress_ptr cinfo) { (void)cinfo; }

static boolean empty_output_buffer(j_compress_ptr cinfo) {
  struct buffer_dest *dest = (struct buffer_dest *)cinfo->dest;
  /* libjpeg calls this only when the whole buffer is full. */
  size_t bigger = dest->size * 2;
  unsigned char *grown = realloc(dest->data, bigger);
  if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  dest->pub.next_output_byte = grown + dest->size;
  dest->pub.free_in_buffer = bigger - dest->size;
  dest->data = grown;
  dest->size = bigger;
  return TRUE;
}

static void term_destination(j_compress_ptr cinfo) { (void)cinfo; }

int snapshot_jpeg_compress(const unsigned char *bgr, int width, int height, int quality, unsigned char **out,
                           size_t *out_size) {
  struct jpeg_compress_struct cinfo;
  struct error_mgr err;
  /* volatile: read after a longjmp. */
  struct buffer_dest *volatile dest = NULL;
  JSAMPROW row;

  *out = NULL;
  *out_size = 0;
  if (!bgr || width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return -1;

  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.output_message = output_message;
  if (setjmp(err.back)) {
    jpeg_destroy_compress(&cinfo);
    if (dest) {
      free(dest->data);
      free(dest);
    }
    return -1;
  }
  jpeg_create_compress(&cinfo);

  dest = calloc(1, sizeof *dest);
  if (!dest) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 11);
  /* A start that most pictures at quality 80 fit in without growing. */
  dest->size = (size_t)width * (size_t)height / 4 + 4096;
  dest->data = malloc(dest->size);
  if (!dest->data) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 12);
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  dest->pub.next_output_byte = dest->data;
  dest->pub.free_in_buffer = dest->size;
  cinfo.dest = &dest->pub;

  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = 3;
  /* The picture's B, G, R bytes taken as they are: the same colour conversion as swapping
   * every pixel to R, G, B first, without the copy. */
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    row = (JSAMPROW)(bgr + (size_t)cinfo.next_scanline * (size_t)width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);

  *out = dest->data;
  *out_size = dest->size - dest->pub.free_in_buffer;
  jpeg_destroy_compress(&cinfo);
  free(dest);
  return 0;
}
