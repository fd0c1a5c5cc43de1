#!/usr/bin/env python3
"""Measure and convert images with Pillow.

Commands:
  info    FILE [FILE ...] [--colors N]     JSON facts: format, size, mode, colours, brightness, EXIF
  convert FILE --output FILE [--width W] [--height H] [--max-size N] [--quality Q]
                                           resize (aspect kept) and/or change format by extension
  crop    FILE --box X,Y,W,H --output FILE
  encode  FILE --output FILE [--max-size N]
                                           an image_url chat content block (data URL) as JSON
"""

import argparse
import base64
import io
import json
import sys
from pathlib import Path

try:
    from PIL import ExifTags, Image, ImageOps, ImageStat
except ImportError:
    sys.stderr.write("image_tool: Pillow is not installed. Run: uv pip install Pillow\n")
    sys.exit(3)


class ToolError(Exception):
    pass


def open_image(path):
    if not Path(path).is_file():
        raise ToolError(f"file not found: {path}")
    try:
        image = Image.open(path)
        image.load()
        return image
    except Exception as e:  # Pillow raises several kinds for unreadable files
        raise ToolError(f"cannot read {path} as an image: {e}")


def hex_color(rgb):
    return "#{:02X}{:02X}{:02X}".format(*rgb[:3])


def dominant_colors(image, count):
    """The most common colours after reducing the image to a small palette."""
    small = image.convert("RGB")
    small.thumbnail((200, 200))
    palette_image = small.quantize(colors=max(count, 1), method=Image.Quantize.MEDIANCUT)
    palette = palette_image.getpalette() or []
    pixels = small.width * small.height
    colors = sorted(palette_image.getcolors(maxcolors=256) or [], reverse=True)
    return [{"hex": hex_color(palette[3 * index:3 * index + 3]), "share": round(n / pixels, 3)}
            for n, index in colors[:count]]


def exif_summary(image):
    try:
        exif = image.getexif()
    except Exception:
        return {}
    wanted = {"Make", "Model", "DateTime", "Orientation", "Software", "Artist"}
    names = {v: k for k, v in ExifTags.TAGS.items() if v in wanted}
    out = {}
    for name, tag in names.items():
        value = exif.get(tag)
        if value not in (None, ""):
            out[name] = value if isinstance(value, (int, float)) else str(value).strip("\x00 ")
    return out


def describe(path, colors):
    raw = open_image(path)
    image = ImageOps.exif_transpose(raw)  # sizes as the photo is seen, not as stored
    image.format = raw.format
    rgb = image.convert("RGB")
    stat = ImageStat.Stat(rgb)
    luminance = ImageStat.Stat(image.convert("L"))
    mean = [round(v) for v in stat.mean]
    small = rgb.copy()
    small.thumbnail((200, 200))
    saturation = ImageStat.Stat(small.convert("HSV")).mean[1]
    info = {
        "path": str(Path(path).resolve()),
        "format": image.format,
        "mime": Image.MIME.get(image.format or "", None),
        "width": image.width,
        "height": image.height,
        "megapixels": round(image.width * image.height / 1e6, 3),
        "aspect_ratio": round(image.width / image.height, 3) if image.height else None,
        "orientation": ("landscape" if image.width > image.height
                        else "portrait" if image.height > image.width else "square"),
        "mode": image.mode,
        "has_alpha": "A" in image.getbands() or "transparency" in image.info,
        "frames": getattr(image, "n_frames", 1),
        "file_size_bytes": Path(path).stat().st_size,
        "mean_color": hex_color(mean),
        "brightness": round(luminance.mean[0], 1),
        "contrast": round(luminance.stddev[0], 1),
        "looks_grayscale": image.mode in ("1", "L", "LA", "I", "F") or saturation < 8,
        "dominant_colors": dominant_colors(image, colors),
    }
    if image.info.get("dpi"):
        info["dpi"] = [round(float(v)) for v in image.info["dpi"]]
    exif = exif_summary(raw)
    if exif:
        info["exif"] = exif
    return info


def cmd_info(args):
    results = [describe(path, args.colors) for path in args.files]
    print(json.dumps(results[0] if len(results) == 1 else results, ensure_ascii=False, indent=2))


def save(image, output, quality, strip=False):
    out = Path(output)
    fmt = Image.registered_extensions().get(out.suffix.lower())
    if not fmt:
        raise ToolError(f"unknown image format for {output}")
    if fmt in ("JPEG", "BMP") and image.mode not in ("RGB", "L"):
        # transparent parts become white, not black
        rgba = image.convert("RGBA")
        image = Image.new("RGB", rgba.size, "white")
        image.paste(rgba, mask=rgba.getchannel("A"))
    out.parent.mkdir(parents=True, exist_ok=True)
    options = {"quality": quality} if fmt in ("JPEG", "WEBP") else {}
    exif = image.getexif()
    if exif and not strip:
        exif[0x0112] = 1  # the pixels are already upright
        options["exif"] = exif.tobytes()
    import os
    import tempfile
    fd, temp = tempfile.mkstemp(prefix="." + out.name + ".", suffix=".part", dir=str(out.parent))
    os.close(fd)
    try:
        image.save(temp, format=fmt, **options)
        os.replace(temp, out)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise
    return out.resolve()


def resized(image, width=None, height=None, max_size=None):
    if max_size:
        image = image.copy()
        image.thumbnail((max_size, max_size))
        return image
    if width and height:
        return image.resize((width, height))
    if width:
        return image.resize((width, max(1, round(image.height * width / image.width))))
    if height:
        return image.resize((max(1, round(image.width * height / image.height)), height))
    return image


def cmd_convert(args):
    image = ImageOps.exif_transpose(open_image(args.file))
    image = resized(image, args.width, args.height, args.max_size)
    if args.rotate:
        image = image.rotate(-args.rotate, expand=True)  # clockwise
    if args.flip in ("horizontal", "both"):
        image = ImageOps.mirror(image)
    if args.flip in ("vertical", "both"):
        image = ImageOps.flip(image)
    out = save(image, args.output, args.quality, strip=args.strip_exif)
    print(f"Wrote {out} ({image.width}x{image.height})")


def cmd_crop(args):
    try:
        x, y, w, h = (int(v) for v in args.box.split(","))
    except ValueError:
        raise ToolError("--box must be X,Y,W,H in pixels")
    image = ImageOps.exif_transpose(open_image(args.file))
    if w <= 0 or h <= 0 or x < 0 or y < 0 or x + w > image.width or y + h > image.height:
        raise ToolError(f"the box {args.box} is outside the {image.width}x{image.height} image")
    out = save(image.crop((x, y, x + w, y + h)), args.output, args.quality)
    print(f"Wrote {out} ({w}x{h})")


def cmd_encode(args):
    image = ImageOps.exif_transpose(open_image(args.file))
    image = resized(image, max_size=args.max_size)
    buffer = io.BytesIO()
    if "A" in image.getbands() or image.mode == "P":
        image.save(buffer, format="PNG")
        mime = "image/png"
    else:
        image.convert("RGB").save(buffer, format="JPEG", quality=85)
        mime = "image/jpeg"
    url = f"data:{mime};base64," + base64.b64encode(buffer.getvalue()).decode("ascii")
    block = {"type": "image_url", "image_url": {"url": url}}
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(block), encoding="utf-8")
    print(f"Wrote {out.resolve()} ({image.width}x{image.height} {mime}, {len(url)} characters)")


def main():
    parser = argparse.ArgumentParser(description="Measure and convert images.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("info", help="facts about one or more images as JSON")
    p.add_argument("files", nargs="+")
    p.add_argument("--colors", type=int, default=5)
    p = sub.add_parser("convert", help="resize and/or change format")
    p.add_argument("file")
    p.add_argument("--output", required=True)
    p.add_argument("--width", type=int)
    p.add_argument("--height", type=int)
    p.add_argument("--max-size", type=int, help="longest side in pixels, aspect kept")
    p.add_argument("--quality", type=int, default=90)
    p.add_argument("--rotate", type=int, choices=[0, 90, 180, 270], default=0, help="degrees clockwise")
    p.add_argument("--flip", choices=["horizontal", "vertical", "both"])
    p.add_argument("--strip-exif", action="store_true", help="drop camera data (place, device, time)")
    p = sub.add_parser("crop", help="cut out a rectangle")
    p.add_argument("file")
    p.add_argument("--box", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--quality", type=int, default=90)
    p = sub.add_parser("encode", help="image_url content block with a data URL")
    p.add_argument("file")
    p.add_argument("--output", required=True)
    p.add_argument("--max-size", type=int, default=1024)
    args = parser.parse_args()
    commands = {"info": cmd_info, "convert": cmd_convert, "crop": cmd_crop, "encode": cmd_encode}
    try:
        commands[args.command](args)
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as e:  # every failure ends as one line, never a traceback
        reason = " ".join(str(e).split()) or type(e).__name__
        sys.stderr.write(f"image_tool: {reason}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
