// Windows: no madvise (its use is Linux-only); the header exists so that the include stands.
#pragma once
