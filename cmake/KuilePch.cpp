// The object the libraries' shared precompiled header is made for (cmake/KuilePch.h).
