// The stb PNG and JPEG writers compiled once for this library. Nothing from outside the program reaches them: they
// only encode pixels the program made.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
