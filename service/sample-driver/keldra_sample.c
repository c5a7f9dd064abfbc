// SPDX-License-Identifier: GPL-2.0
/*
 * Keldra sample driver: a module that only announces itself when loaded and
 * unloaded. The build service compiles it for uploaded kernel trees in place
 * of the backup driver, so its tests exercise a real kbuild build.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/init.h>
#include <linux/module.h>
#include <linux/printk.h>

static int __init keldra_sample_init(void)
{
	pr_info("loaded\n");
	return 0;
}

static void __exit keldra_sample_exit(void)
{
	pr_info("unloaded\n");
}

module_init(keldra_sample_init);
module_exit(keldra_sample_exit);

MODULE_LICENSE("GPL");
MODULE_AUTHOR("Keldra Software");
MODULE_DESCRIPTION("Keldra sample driver (stands in for the backup driver in the build service's tests)");
MODULE_VERSION("3.12.1");
