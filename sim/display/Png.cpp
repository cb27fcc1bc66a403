#include "sim/display/Png.h"

#include <png.h>

#include <cstring>

namespace sim {

namespace {
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}
}  // namespace

bool WritePng(const std::string& path, uint32_t width, uint32_t height, std::span<const BltPixel> pixels,
              std::string* error) {
  if (width == 0 || height == 0) return Fail(error, path + ": an empty screen has no picture");
  if (pixels.size() != size_t(width) * height)
    return Fail(error, path + ": " + std::to_string(pixels.size()) + " pixels for a " + std::to_string(width) + "x" +
                           std::to_string(height) + " picture");
  std::vector<uint8_t> rgb(pixels.size() * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    rgb[3 * i] = pixels[i].Red;
    rgb[3 * i + 1] = pixels[i].Green;
    rgb[3 * i + 2] = pixels[i].Blue;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), png_int_32(width * 3), nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail(error, path + ": " + why);
  }
  return true;
}

bool WritePng(const std::string& path, const Framebuffer& framebuffer, std::string* error) {
  return WritePng(path, framebuffer.width(), framebuffer.height(), framebuffer.pixels(), error);
}

bool ReadPng(const std::string& path, PngImage* out, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail(error, path + ": " + why);
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail(error, path + ": " + why);
  }
  out->width = image.width;
  out->height = image.height;
  out->pixels.resize(size_t(image.width) * image.height);
  for (size_t i = 0; i < out->pixels.size(); ++i)
    out->pixels[i] = BltPixel{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0};
  return true;
}

}  // namespace sim
