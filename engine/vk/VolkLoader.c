/* The one translation unit that holds volk's function loader. */
#include <volk.c>
